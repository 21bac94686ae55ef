#!/usr/bin/env bash
# The long fuzz runs behind the published figures: every target for a number
# of executions (10 million unless given), at most JOBS targets at a time
# (5 unless given), each from the committed corpus and what earlier long runs
# kept in build/fuzz/long/<target>/corpus. Prints and writes
# build/fuzz/long/summary.txt: per target the runs, libFuzzer's cov: and ft:
# figures, the corpus, exec/s, wall time and findings (inputs in
# build/fuzz/long/<target>/findings/).
#   scripts/fuzz-long.sh [runs] [jobs] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10000000}
jobs=${2:-5}
shift $(( $# > 2 ? 2 : $# )) || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(format_fuzzer cmos_recorder_fuzzer fifo_transport_fuzzer crb_transport_fuzzer boot_fuzzer)
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

out=build/fuzz/long
mkdir -p "$out"
run_one() {
  local target=$1 runs=$2 out=$3
  mkdir -p "$out/$target/corpus" "$out/$target/findings"
  local start end
  start=$(date +%s)
  build/fuzz/fuzz/"$target" -runs="$runs" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/$target/findings/" "$out/$target/corpus" "fuzz/corpus/$target" \
    >"$out/$target/log" 2>&1 || true
  end=$(date +%s)
  echo $(( end - start )) >"$out/$target/seconds"
}
export -f run_one
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$runs" "$out"

status=0
{
  printf '%-22s %12s %6s %7s %8s %8s %8s %s\n' target runs cov ft corpus exec/s seconds findings
  for target in "${targets[@]}"; do
    log=$out/$target/log
    done_line=$(grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE)' "$log" | tail -1 || true)
    executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
    corpus=$(sed -n 's/.* corp: \([^ ]*\).*/\1/p' <<<"$done_line")
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    findings=$(find "$out/$target/findings" -type f | wc -l)
    [ "$findings" -eq 0 ] || status=1
    printf '%-22s %12s %6s %7s %8s %8s %8s %s\n' "$target" "${executed:-?}" "${cov:-?}" \
      "${ft:-?}" "${corpus:-?}" "${speed:-?}" "$(cat "$out/$target/seconds")" "$findings"
  done
  echo "command: scripts/fuzz-long.sh $runs $jobs ${targets[*]}"
} | tee "$out/summary.txt"
exit $status

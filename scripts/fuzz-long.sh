#!/usr/bin/env bash
# The long fuzz runs behind the published figures: every target for a number
# of executions (10 million unless given), at most JOBS fuzzer processes at a
# time (6 unless given). Each target runs as ZUL_FUZZ_WORKERS workers (2 unless
# given), each of an equal share of the executions, all sharing one corpus.
# Each target starts from the committed corpus and whatever earlier long runs
# kept in build/fuzz/long/<target>/corpus. As in fuzz-short.sh, inputs that run
# long are mutated less often (-entropic_scale_per_exec_time). With
# ZUL_FUZZ_SECONDS set, each worker also stops after that many seconds.
#
# Prints, and writes to build/fuzz/long/summary.txt, per target: executions
# (all workers), libFuzzer's cov: and ft: figures for the final corpus (one
# replay of it), the corpus size, exec/s (all workers), wall time and findings
# (inputs in build/fuzz/long/<target>/findings/). Exits non-zero on a finding.
# ZUL_FUZZ_LONG_DIR puts the corpora, logs and summary elsewhere.
#   [ZUL_FUZZ_WORKERS=n] [ZUL_FUZZ_SECONDS=s] scripts/fuzz-long.sh [runs] [jobs] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10000000}
jobs=${2:-6}
shift $(( $# > 2 ? 2 : $# ))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fifo_transport_fuzzer crb_transport_fuzzer boot_fuzzer format_fuzzer cmos_recorder_fuzzer)
fi
seconds_limit=${ZUL_FUZZ_SECONDS:-0}
if ! [[ $seconds_limit =~ ^[0-9]+$ ]]; then
  echo "fuzz-long.sh: ZUL_FUZZ_SECONDS must be a number of seconds, not '$seconds_limit'" >&2
  exit 2
fi
export seconds_limit
workers=${ZUL_FUZZ_WORKERS:-2}
if ! [[ $workers =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz-long.sh: ZUL_FUZZ_WORKERS must be a positive number, not '$workers'" >&2
  exit 2
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(( $(nproc) < 6 ? $(nproc) : 6 ))" --target "${targets[@]}"

out=${ZUL_FUZZ_LONG_DIR:-build/fuzz/long}
mkdir -p "$out"
{
  echo "started $(date -u +%FT%TZ) at $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- ZulTxtTcgPeim foundation fuzz || echo ' (with uncommitted changes)')"
} >"$out/started.txt"

run_worker() {
  local target=$1 worker=$2 runs=$3 out=$4
  mkdir -p "$out/$target/corpus" "$out/$target/findings"
  local start end
  start=$(date +%s)
  build/fuzz/fuzz/"$target" -runs="$runs" -timeout=25 -rss_limit_mb=2048 \
    -max_total_time="$seconds_limit" -entropic_scale_per_exec_time=1 -print_final_stats=1 \
    -artifact_prefix="$out/$target/findings/" "$out/$target/corpus" "fuzz/corpus/$target" \
    >"$out/$target/log.$worker" 2>&1 || true
  end=$(date +%s)
  echo $(( end - start )) >"$out/$target/seconds.$worker"
}
export -f run_worker

# First workers of every target first, so that each target starts at once.
tasks=()
for worker in $(seq "$workers"); do
  for target in "${targets[@]}"; do
    tasks+=("$target $worker $(( (runs + workers - 1) / workers ))")
  done
done
printf '%s\n' "${tasks[@]}" | xargs -P "$jobs" -L1 bash -c 'run_worker "$0" "$1" "$2" '"$out"

status=0
{
  cat "$out/started.txt"
  printf '%-22s %12s %6s %7s %9s %8s %8s %s\n' target runs cov ft corpus exec/s seconds findings
  for target in "${targets[@]}"; do
    executed=0 speed=0 seconds=0
    for log in "$out/$target"/log.*; do
      executed=$(( executed + $(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1) ))
      speed=$(( speed + $(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1) ))
    done
    for file in "$out/$target"/seconds.*; do
      seconds=$(( $(cat "$file") > seconds ? $(cat "$file") : seconds ))
    done
    replay=$(build/fuzz/fuzz/"$target" -runs=0 "$out/$target/corpus" "fuzz/corpus/$target" 2>&1 |
             grep -E 'INITED' | tail -1)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$replay")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$replay")
    corpus=$(sed -n 's/.* corp: \([^ ]*\).*/\1/p' <<<"$replay")
    findings=$(find "$out/$target/findings" -type f | wc -l)
    [ "$findings" -eq 0 ] || status=1
    printf '%-22s %12s %6s %7s %9s %8s %8s %s\n' "$target" "$executed" "${cov:-?}" "${ft:-?}" \
      "${corpus:-?}" "$speed" "$seconds" "$findings"
  done
  echo "finished $(date -u +%FT%TZ); command: ZUL_FUZZ_WORKERS=$workers ZUL_FUZZ_SECONDS=$seconds_limit scripts/fuzz-long.sh $runs $jobs ${targets[*]}"
} | tee "$out/summary.txt"
exit $status

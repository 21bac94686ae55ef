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
# (all workers: every log.* in the target's directory, so workers added by
# hand on the same corpus count too), libFuzzer's cov: and ft: figures for the
# final corpus (one replay of it), the corpus size, the workers, exec/s (all
# workers), the longest worker's wall time and findings (inputs in
# build/fuzz/long/<target>/findings/). A worker that ended without its final
# figures (killed, or still running) counts its last progress line and is
# named. Exits non-zero on a finding. ZUL_FUZZ_LONG_DIR puts the corpora, logs
# and summary elsewhere. With --summary, only the summary of what is there.
#   [ZUL_FUZZ_WORKERS=n] [ZUL_FUZZ_SECONDS=s] scripts/fuzz-long.sh [runs] [jobs] [target...]
#   scripts/fuzz-long.sh --summary [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
summary_only=0
if [ "${1:-}" = "--summary" ]; then
  summary_only=1
  shift
  targets=("$@")
else
  runs=${1:-10000000}
  jobs=${2:-6}
  shift $(( $# > 2 ? 2 : $# ))
  targets=("$@")
  for number in "$runs" "$jobs"; do
    if ! [[ $number =~ ^[1-9][0-9]*$ ]]; then
      echo "fuzz-long.sh: '$number' is not a positive number (runs, then jobs)" >&2
      exit 2
    fi
  done
fi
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
out=${ZUL_FUZZ_LONG_DIR:-build/fuzz/long}
if [ $summary_only -eq 1 ] && [ ! -f "$out/started.txt" ]; then
  echo "fuzz-long.sh: no long run in $out to summarise" >&2
  exit 2
fi

if [ $summary_only -eq 0 ]; then
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(( $(nproc) < 6 ? $(nproc) : 6 ))" --target "${targets[@]}"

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
fi

# A worker's executions: its final figure, or else its last progress line.
worker_runs() {
  local final
  final=$(sed -n 's/^stat::number_of_executed_units: *//p' "$1" | tail -1)
  if [ -n "$final" ]; then
    echo "$final"
  else
    grep -oE '^#[0-9]+' "$1" | tail -1 | tr -d '#' || true
  fi
}

status=0
{
  cat "$out/started.txt"
  printf '%-22s %12s %6s %7s %9s %7s %8s %8s %s\n' target runs cov ft corpus workers exec/s \
    seconds findings
  for target in "${targets[@]}"; do
    executed=0 speed=0 seconds=0 count=0 unfinished=()
    for log in "$out/$target"/log.*; do
      [ -f "$log" ] || continue
      count=$(( count + 1 ))
      runs_of=$(worker_runs "$log")
      executed=$(( executed + ${runs_of:-0} ))
      rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
      if [ -z "$rate" ]; then
        unfinished+=("${log##*/}")
      fi
      speed=$(( speed + ${rate:-0} ))
    done
    for file in "$out/$target"/seconds.*; do
      [ -f "$file" ] || continue
      seconds=$(( $(cat "$file") > seconds ? $(cat "$file") : seconds ))
    done
    replay=$(build/fuzz/fuzz/"$target" -runs=0 "$out/$target/corpus" "fuzz/corpus/$target" 2>&1 |
             grep -E 'INITED' | tail -1)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$replay")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$replay")
    corpus=$(sed -n 's/.* corp: \([^ ]*\).*/\1/p' <<<"$replay")
    findings=$(find "$out/$target/findings" -type f 2>/dev/null | wc -l)
    [ "$findings" -eq 0 ] || status=1
    printf '%-22s %12s %6s %7s %9s %7s %8s %8s %s\n' "$target" "$executed" "${cov:-?}" "${ft:-?}" \
      "${corpus:-?}" "$count" "$speed" "$seconds" "$findings"
    if [ ${#unfinished[@]} -gt 0 ]; then
      echo "  without final figures (counted to their last progress line): ${unfinished[*]}"
    fi
  done
  if [ $summary_only -eq 0 ]; then
    echo "finished $(date -u +%FT%TZ); command: ZUL_FUZZ_WORKERS=$workers ZUL_FUZZ_SECONDS=$seconds_limit scripts/fuzz-long.sh $runs $jobs ${targets[*]}"
  else
    echo "summarised $(date -u +%FT%TZ)"
  fi
} | tee "$out/summary.txt"
exit $status

#!/usr/bin/env bash
# Fuzzes the formatter against another revision's: the format fuzzer, built
# with that revision's PrintFormat.cpp beside the working tree's, fails on the
# first call whose result, bytes or arguments taken differ. For a formatter
# rewritten to be smaller, whose output must not change by one byte.
#   scripts/format-reference.sh REVISION [seconds] [workers]
#   scripts/format-reference.sh --fuzzer PATH [seconds] [workers]
# (300 seconds and 4 workers unless given). Builds in build/format-reference;
# --fuzzer runs a comparison fuzzer already built (the fuzz build's
# format_*_reference_fuzzer) instead. A differing input is left in
# build/format-reference/findings/ (ZUL_FORMAT_REFERENCE_DIR names another
# directory for the logs and findings). Exit status: 0 when no worker found a
# difference, 1 when one did or a worker ended without its final figures,
# 2 for bad arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  echo "usage: scripts/format-reference.sh (REVISION | --fuzzer PATH) [seconds] [workers]" >&2
  exit 2
}
fuzzer=
if [ "${1:-}" = --fuzzer ]; then
  [ $# -ge 2 ] || usage
  fuzzer=$2
  shift 2
  if [ ! -x "$fuzzer" ]; then
    echo "format-reference.sh: '$fuzzer' is not an executable fuzzer" >&2
    exit 2
  fi
  set -- "$fuzzer" "$@"
fi
if [ $# -lt 1 ] || [ $# -gt 3 ]; then
  usage
fi
revision=$1 seconds=${2:-300} workers=${3:-4}
for number in "$seconds" "$workers"; do
  if ! [[ $number =~ ^[1-9][0-9]*$ ]]; then
    echo "format-reference.sh: '$number' is not a positive number" >&2
    exit 2
  fi
done
out=${ZUL_FORMAT_REFERENCE_DIR:-$PWD/build/format-reference}
mkdir -p "$out/corpus" "$out/findings"
if [ -z "$fuzzer" ]; then
  if ! git show "$revision:ZulTxtTcgPeim/Diagnostics/PrintFormat.cpp" >"$out/ReferencePrintFormat.cpp.new"; then
    echo "format-reference.sh: no formatter at revision '$revision'" >&2
    exit 2
  fi
  mv "$out/ReferencePrintFormat.cpp.new" "$out/ReferencePrintFormat.cpp"
  cmake --preset fuzz -B "$out/build" \
    -DZUL_FORMAT_REFERENCE="$out/ReferencePrintFormat.cpp" >/dev/null
  cmake --build "$out/build" -j "$(( $(nproc) < 6 ? $(nproc) : 6 ))" --target format_reference_fuzzer
  fuzzer=$out/build/fuzz/format_reference_fuzzer
  echo "the formatter against $(git rev-parse --short "$revision")'s, $workers workers, $seconds s"
else
  echo "the formatter against $fuzzer's reference, $workers workers, $seconds s"
fi
rm -f "$out"/log.*
pids=()
for worker in $(seq "$workers"); do
  "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$out/findings/" "$out/corpus" fuzz/corpus/format_fuzzer \
    >"$out/log.$worker" 2>&1 &
  pids+=($!)
done
# Every worker's exit status counts, and a worker that printed no final
# figures did not finish its run, whatever its status.
status=0 total=0 worker=0
for pid in "${pids[@]}"; do
  worker=$(( worker + 1 ))
  code=0
  wait "$pid" || code=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log.$worker" | tail -1)
  if grep -q "FINDING" "$out/log.$worker"; then
    grep -h "FINDING" "$out/log.$worker" | head -1 >&2
    echo "format-reference.sh: worker $worker found a difference (inputs in $out/findings/)" >&2
    status=1
  elif [ "$code" -ne 0 ] || ! [[ $runs =~ ^[0-9]+$ ]]; then
    echo "format-reference.sh: worker $worker ended with status $code${runs:+ after $runs inputs}" \
         "without finishing its run (log: $out/log.$worker)" >&2
    status=1
  fi
  if [[ $runs =~ ^[0-9]+$ ]]; then
    total=$(( total + runs ))
  fi
done
if [ $status -ne 0 ]; then
  echo "format-reference.sh: the comparison failed ($total inputs compared)" >&2
  exit 1
fi
echo "$total inputs compared, no difference"

#!/usr/bin/env bash
# Fuzzes the formatter against another revision's: the format fuzzer, built
# with that revision's PrintFormat.cpp beside the working tree's, fails on the
# first call whose result, bytes or arguments taken differ. For a formatter
# rewritten to be smaller, whose output must not change by one byte.
#   scripts/format-reference.sh REVISION [seconds] [workers]
# (300 seconds and 4 workers unless given). Builds in build/format-reference;
# a differing input is left in build/format-reference/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ] || [ $# -gt 3 ]; then
  echo "usage: scripts/format-reference.sh REVISION [seconds] [workers]" >&2
  exit 2
fi
revision=$1 seconds=${2:-300} workers=${3:-4}
for number in "$seconds" "$workers"; do
  if ! [[ $number =~ ^[1-9][0-9]*$ ]]; then
    echo "format-reference.sh: '$number' is not a positive number" >&2
    exit 2
  fi
done
out=$PWD/build/format-reference
mkdir -p "$out/corpus" "$out/findings"
if ! git show "$revision:ZulTxtTcgPeim/Diagnostics/PrintFormat.cpp" >"$out/ReferencePrintFormat.cpp.new"; then
  echo "format-reference.sh: no formatter at revision '$revision'" >&2
  exit 2
fi
mv "$out/ReferencePrintFormat.cpp.new" "$out/ReferencePrintFormat.cpp"
cmake --preset fuzz -B "$out/build" \
  -DZUL_FORMAT_REFERENCE="$out/ReferencePrintFormat.cpp" >/dev/null
cmake --build "$out/build" -j "$(( $(nproc) < 6 ? $(nproc) : 6 ))" --target format_reference_fuzzer
echo "the formatter against $(git rev-parse --short "$revision")'s, $workers workers, $seconds s"
pids=()
for worker in $(seq "$workers"); do
  "$out/build/fuzz/format_reference_fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$out/findings/" "$out/corpus" fuzz/corpus/format_fuzzer \
    >"$out/log.$worker" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
total=0
for worker in $(seq "$workers"); do
  total=$(( total + $(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log.$worker" | tail -1) ))
done
if [ $status -ne 0 ]; then
  grep -h "FINDING" "$out"/log.* | head -1 >&2
  echo "format-reference.sh: the output differs from $revision's (inputs in $out/findings/)" >&2
  exit 1
fi
echo "$total inputs compared, no difference"

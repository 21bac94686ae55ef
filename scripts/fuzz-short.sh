#!/usr/bin/env bash
# A short run of every fuzz target, all at once (30 seconds each unless given),
# starting from the committed corpora, which run first: every seed and every
# kept finding is replayed. Exits non-zero on any finding; the input that
# caused it is left in build/fuzz/short/<target>/findings/. Inputs that run
# long (waits that run to their limits) are mutated less often than quick ones
# (-entropic_scale_per_exec_time): the same checks, more exchanges per second.
#   scripts/fuzz-short.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
targets=(format_fuzzer cmos_recorder_fuzzer fifo_transport_fuzzer crb_transport_fuzzer boot_fuzzer)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(( $(nproc) < 6 ? $(nproc) : 6 ))" --target "${targets[@]}" test_fuzz \
  format_planted_reference_fuzzer format_planted_result_reference_fuzzer \
  format_planted_arguments_reference_fuzzer format_self_reference_fuzzer
# The fuzzers' machine first (its CPUID, time model, time limit and answers),
# and the formatter's reference comparison made to fire.
ctest --test-dir build/fuzz -R '^ChaosMachineTest|^FixedAnswersTest|^FormatReference' \
  --output-on-failure

out=build/fuzz/short
rm -rf "$out"
pids=()
for target in "${targets[@]}"; do
  mkdir -p "$out/$target/corpus" "$out/$target/findings"
  build/fuzz/fuzz/"$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -entropic_scale_per_exec_time=1 -print_final_stats=1 -artifact_prefix="$out/$target/findings/" \
    "$out/$target/corpus" "fuzz/corpus/$target" >"$out/$target/log" 2>&1 &
  pids+=($!)
done

status=0
for index in "${!targets[@]}"; do
  target=${targets[$index]}
  result=ok
  wait "${pids[$index]}" || { result=FINDING; status=1; }
  printf '%-22s %-8s %s\n' "$target" "$result" \
    "$(grep -E '^#[0-9]+[[:space:]]+DONE' "$out/$target/log" | tail -1)"
  if [ "$result" != ok ]; then
    grep -E '==zulfuzz==|ERROR:|SUMMARY:' "$out/$target/log" | head -5 || true
    ls "$out/$target/findings"
  fi
done
exit $status

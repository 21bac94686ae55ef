#!/usr/bin/env bash
# The long fault soak behind the figures in docs/figures.md: several seeds of
# `zulsim soak` in parallel, then one summary over all of them.
#   bash scripts/soak.sh [BOOTS_PER_SEED] [SEEDS]
set -euo pipefail
cd "$(dirname "$0")/.."
boots=${1:-5000}
seeds=${2:-4}
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target zulsim >/dev/null
out=$(mktemp -d)
pids=()
for seed in $(seq 1 "$seeds"); do
  build/release/tools/zulsim/zulsim soak --seed "$seed" --boots "$boots" --json --wall-time \
    >"$out/$seed.json" 2>"$out/$seed.err" &
  pids+=($!)
done
# A soak that finds broken boots exits 1 and still reports them; anything
# else is a run that did not finish.
for index in "${!pids[@]}"; do
  status=0
  wait "${pids[$index]}" || status=$?
  if [ "$status" -gt 1 ]; then
    echo "soak.sh: the run of seed $(( index + 1 )) failed (exit $status): $(tail -1 "$out/$(( index + 1 )).err")" >&2
    exit 2
  fi
done
python3 - "$out" <<'PY'
import json, pathlib, sys
runs = [json.loads(p.read_text()) for p in sorted(pathlib.Path(sys.argv[1]).glob("*.json"))]
plans = set()
for run in runs:
    plans.update(run["plans"])
boots = sum(r["boots"] for r in runs)
violations = sum(r["broken_boots"] for r in runs)
print(f"soak: seeds {[r['seed'] for r in runs]}, {boots} boots, {len(plans)} distinct fault plans, "
      f"{violations} boots broke an invariant, {max(r['wall_seconds'] for r in runs):.0f} s wall")
for run in runs:
    for failure in run["failures"]:
        print("  replay:", failure["replay"])
sys.exit(1 if violations else 0)
PY

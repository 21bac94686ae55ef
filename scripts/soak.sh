#!/usr/bin/env bash
# The long fault soak behind the README's figures: several seeds of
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
for seed in $(seq 1 "$seeds"); do
  build/release/tools/zulsim/zulsim soak --seed "$seed" --boots "$boots" --json --wall-time \
    >"$out/$seed.json" 2>"$out/$seed.err" &
done
status=0
wait || status=1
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

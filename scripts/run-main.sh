#!/usr/bin/env bash
# The main job: set up, build, and boot the module once on the simulated
# platform in its default configuration. Extra arguments go to `zulsim boot`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target zulsim
exec build/release/tools/zulsim/zulsim boot "$@"

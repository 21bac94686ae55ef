#!/usr/bin/env bash
# Every test: set up, build with g++ and clang (host tests with ASan+UBSan,
# and the checked firmware object and PE32+ image), run the whole CTest suite
# on both, build the release tools and benchmarks and boot the main job once,
# make the Debian package from the release build and run what it installs,
# then a short run of every fuzz target (their corpora replay every kept
# finding).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

for preset in gcc-debug clang-debug; do
  echo "== configure and build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

# The firmware footprint, as the g++ firmware check computed it.
cat build/gcc-debug/firmware/footprint.json

status=0
echo "== tests: gcc-debug"
ctest --preset gcc-debug -j "$jobs" || status=1
echo "== tests: clang-debug (the QEMU and OVMF suites run once, above)"
ctest --preset clang-debug -j "$jobs" -LE "qemu|ovmf" || status=1
echo "== release build (zulsim and the benchmarks) and the main job once"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" || status=1
build/release/tools/zulsim/zulsim boot >/dev/null || status=1
echo "== the package: cmake --install and the .deb, installed into scratch roots and run"
ctest --test-dir build/release -L install -j 3 --output-on-failure || status=1
echo "== fuzz targets, 30 s each"
bash scripts/fuzz-short.sh 30 || status=1
exit $status

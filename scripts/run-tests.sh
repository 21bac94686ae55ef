#!/usr/bin/env bash
# Every test: set up, build with g++ and clang (host tests with ASan+UBSan,
# and the checked firmware objects and images, x64 and IA32), run the whole
# CTest suite on both, build with g++ -m32 (the module's logic as the IA32
# image has it) and run the host suites there, compare what the x64 and the
# 32-bit builds boot, build the release tools and benchmarks and boot the main job once,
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

# The firmware footprints (x64, IA32), as the g++ firmware check computed them.
cat build/gcc-debug/firmware/footprint.json build/gcc-debug/firmware/footprint.ia32.json

status=0
echo "== tests: gcc-debug"
ctest --preset gcc-debug -j "$jobs" || status=1
echo "== tests: clang-debug (the QEMU and OVMF suites run once, above)"
ctest --preset clang-debug -j "$jobs" -LE "qemu|ovmf" || status=1
echo "== 32-bit host build (i386-debug): the host suites, and the same boots as the x64 build"
cmake --preset i386-debug >/dev/null
if cmake --build --preset i386-debug -j "$jobs"; then
  ctest --preset i386-debug -j "$jobs" || status=1
  /usr/bin/python3 scripts/compare_builds.py build/gcc-debug/tools/zulsim/zulsim \
    build/i386-debug/tools/zulsim/zulsim || status=1
else
  status=1
fi
echo "== release build (zulsim and the benchmarks) and the main job once"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" || status=1
build/release/tools/zulsim/zulsim boot >/dev/null || status=1
echo "== the package: cmake --install and the .deb, installed into scratch roots and run"
ctest --test-dir build/release -L install -j 3 --output-on-failure || status=1
echo "== fuzz targets, 30 s each"
bash scripts/fuzz-short.sh 30 || status=1
exit $status

#!/usr/bin/env bash
# Installs the Debian packages the project needs, if any is missing.
# As root directly; otherwise through sudo.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang lld llvm libclang-rt-14-dev binutils python3 pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libtpms-dev swtpm swtpm-dev swtpm-tools qemu-system-x86
  libcli11-dev nlohmann-json3-dev libfmt-dev
  python3-pefile python3-jsonschema python3-hypothesis python3-matplotlib uefitool-cli ovmf
  linux-image-amd64  # the guest kernel of the OVMF S3 scenario
  help2man dpkg-dev
  universal-ctags  # scripts/function-lengths.py
)

# The 32-bit host build (preset i386-debug): Debian's i386 multiarch. Only the
# i386 runtime of libtpms (its -dev package is for one architecture at a time;
# the build takes the headers of the amd64 one), GoogleTest's i386 libraries
# and the 32-bit sanitizer runtimes.
i386_packages=(
  g++-multilib lib32asan8 lib32ubsan1 libtpms0:i386 libgtest-dev:i386 libgmock-dev:i386
)
packages+=("${i386_packages[@]}")
needs_i386=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  needs_i386=1
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && [ $needs_i386 -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "install-deps: need root or sudo to install: ${missing[*]}" >&2
  exit 1
fi
if [ $needs_i386 -eq 1 ]; then
  echo "install-deps: adding the i386 architecture (dpkg --add-architecture i386)"
  "${as_root[@]}" dpkg --add-architecture i386
fi
echo "install-deps: installing ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"

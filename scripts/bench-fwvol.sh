#!/usr/bin/env bash
# Host time of `fwvol patch` on Debian's OVMF_CODE.secboot.fd, the command the
# OVMF build runs (our file and the two markers inserted into the PEI volume,
# the image's four TPM PEIMs marked deleted): the median and the fastest of
# RUNS runs, wall time of the whole process.
#   scripts/bench-fwvol.sh [BUILD_DIR] [RUNS] [FWVOL]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/gcc-debug}
runs=${2:-11}
tool=${3:-tools/fwvol/fwvol}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
args=(patch /usr/share/OVMF/OVMF_CODE.secboot.fd -o "$out/OVMF_CODE.zul.fd"
      --volume-of 6938079B-B503-4E3D-9D24-B28337A25806
      --insert "$build/firmware/ZulTxtTcgPeim.ffs" "$build/ovmf/ZulSkipTpmStartupMarker.ffs"
               "$build/ovmf/ZulDispatchMarker.ffs"
      --delete 8AD3148F-945F-46B4-8ACD-71469EA73945 2BE1E4A6-6505-43B3-9FFC-A3C8330E0432
               A0C98B77-CBA5-4BB8-993B-4AF6CE33ECE4 47727552-A54B-4A84-8CC1-BFF23E239636)
times=()
for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  /usr/bin/python3 "$tool" "${args[@]}"
  times+=($(( ($(date +%s%N) - start) / 1000000 )))
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "fwvol patch OVMF_CODE.secboot.fd: median ${sorted[$(( runs / 2 ))]} ms, fastest ${sorted[0]} ms ($runs runs)"

#!/usr/bin/env bash
# Warplet benchmark: wall time and peak memory of whole runs on 128^3 and 256^3
# reference images, and the exponential source's generation against the path
# through ITK's named filters on the same draws.
# Usage: bench/warplet.sh [build-dir]   (needs cmake, g++ and ITK 5.2, as scripts/setup.sh installs)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
jobs="${QUARN_JOBS:-$(nproc)}"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc >/dev/null
fi
cmake --build "$build" -j "$jobs" --target Warplet warpletBench >/dev/null

bench="$build/bench/warpletBench"
warplet="$build/tools/Warplet"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "Machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GB", $2 / 1048576}' /proc/meminfo)"
for size in 128 256; do
  "$bench" domain "$size" "$work/domain$size.nii"
  for type in BSpline Exponential; do
    printf 'Warplet 3 %-11s %s^3 (defaults): ' "$type" "$size"
    "$bench" run "$warplet" 3 "$type" "$work/domain$size.nii" "$work/field.nii" >"$work/run.txt" 2>&1 ||
      { cat "$work/run.txt"; exit 1; }
    tail -n 1 "$work/run.txt"
    rm -f "$work/field.nii"
  done
done
for size in 128 256; do
  "$bench" compare "$size"
done
"$bench" exponentiation 256

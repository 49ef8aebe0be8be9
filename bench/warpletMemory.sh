#!/usr/bin/env bash
# Warplet's memory estimates against measured peaks: each case generates a field
# through warpletBench (the source with the program's settings, nothing written)
# under GNU time, in one thread and on all cores, and prints the resident size
# before the generation plus the source's estimate over the peak resident size
# that /usr/bin/time -f %M reports.
# Usage: bench/warpletMemory.sh [build-dir]   (needs cmake, g++, ITK 5.2 and GNU time)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
jobs="${QUARN_JOBS:-$(nproc)}"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc >/dev/null
fi
cmake --build "$build" -j "$jobs" --target warpletBench >/dev/null

bench="$build/bench/warpletBench"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# model size points [levels control-points]
cases=(
  "Exponential 1024x1024 1000"
  "Exponential 4096x4096 1000"
  "Exponential 8192x8192 1000"
  "Exponential 512x512 1000000"
  "Exponential 64x64x64 1000"
  "Exponential 128x128x128 1000"
  "Exponential 256x256x256 1000"
  "Exponential 200x300x100 1000"
  "Exponential 384x384x384 1000"
  "Exponential 128x128x128 3000000"
  "BSpline 512x512 10000 4 4"
  "BSpline 512x512 1000000 8 10"
  "BSpline 128x128x128 1000 4 4"
  "BSpline 256x256x256 1000 5 8"
)

echo "Machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GB", $2 / 1048576}' /proc/meminfo)"
printf '%-42s %7s %10s %11s %9s %6s\n' case threads before_MB estimate_MB peak_MB ratio
for c in "${cases[@]}"; do
  for threads in 1 "$(nproc)"; do
    # shellcheck disable=SC2086
    ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=$threads /usr/bin/time -f %M -o "$work/peak" \
      "$bench" memory $c >"$work/out" 2>&1 || { cat "$work/out"; exit 1; }
    read -r before estimate < <(sed -n 's/^resident \([0-9.]*\) MB, estimate \([0-9.]*\) MB$/\1 \2/p' "$work/out")
    peak=$(awk '{ printf "%.1f", $1 / 1024 }' "$work/peak")
    printf '%-42s %7s %10s %11s %9s %6s\n' "$c" "$threads" "$before" "$estimate" "$peak" \
      "$(awk -v b="$before" -v e="$estimate" -v p="$peak" 'BEGIN { printf "%.2f", (b + e) / p }')"
  done
done

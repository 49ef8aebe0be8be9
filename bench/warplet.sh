#!/usr/bin/env bash
# Warplet benchmark: wall time and peak memory of whole runs on 128^3 and 256^3
# reference images, each written as .nii and as .nii.gz in the same run, against
# the floor of reading and writing the same field; the compression of the field
# alone in one thread and on all cores; and the exponential source's generation
# against the path through ITK's named filters on the same draws.
# With "memory", instead: the sources' memory estimates against measured peaks. Each
# case generates a field through warpletBench (the source with the program's
# settings, nothing written) under GNU time, in one thread and on all cores, and
# prints the resident size before the generation plus the source's estimate over
# the peak resident size that /usr/bin/time -f %M reports.
# Usage: bench/warplet.sh [build-dir] [memory]   (needs cmake, g++ and ITK 5.2, as scripts/setup.sh installs)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
mode="${2:-}"
jobs="${QUARN_JOBS:-$(nproc)}"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc >/dev/null
fi
cmake --build "$build" -j "$jobs" --target Warplet warpletBench gzipBench >/dev/null

bench="$build/bench/warpletBench"
gzipbench="$build/bench/gzipBench"
warplet="$build/tools/Warplet"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One whole run through the helper; sets T (wall s) and M (peak MB).
timed() {
  "$bench" run "$@" >"$work/run.txt" 2>&1 || { cat "$work/run.txt"; exit 1; }
  read -r T M < <(sed -n 's/^wall \([0-9.]*\) s, peak memory \([0-9.]*\) MB.*/\1 \2/p' "$work/run.txt")
}

div() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "Machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GB", $2 / 1048576}' /proc/meminfo)"
if [ "$mode" = memory ]; then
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
  exit 0
fi

printf '%-34s %8s %8s %9s %9s %7s\n' run nii_s nii_MB nii.gz_s nii.gz_MB gz/nii
for size in 128 256; do
  "$bench" domain "$size" "$work/domain$size.nii"
  for type in BSpline Exponential; do
    timed "$warplet" 3 "$type" "$work/domain$size.nii" "$work/field.nii"; t=$T m=$M
    timed "$warplet" 3 "$type" "$work/domain$size.nii" "$work/field.nii.gz"; tg=$T mg=$M
    printf '%-34s %8.2f %8.0f %9.2f %9.0f %7s\n' "Warplet 3 $type $size^3" "$t" "$m" "$tg" "$mg" "$(div "$tg" "$t")"
    rm -f "$work/field.nii.gz"
  done
  # The floor: the last field read and written again, through the same functions.
  timed "$bench" passthrough "$work/field.nii" "$work/copy.nii"; t=$T m=$M
  timed "$bench" passthrough "$work/field.nii" "$work/copy.nii.gz"; tg=$T mg=$M
  printf '%-34s %8.2f %8.0f %9.2f %9.0f %7s\n' "pass-through of the field $size^3" "$t" "$m" "$tg" "$mg" "$(div "$tg" "$t")"
  rm -f "$work/copy.nii" "$work/copy.nii.gz"
done
# The compression alone, at the level of compressed outputs (1) and ITK's (6).
"$gzipbench" "$work/field.nii" 1 6
rm -f "$work/field.nii"
for size in 128 256; do
  "$bench" compare "$size"
done
"$bench" exponentiation 256

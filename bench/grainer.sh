#!/usr/bin/env bash
# Grainer against the floor of reading and writing the same image: for each noise
# model on a 256^3 float NIfTI, uncompressed and .nii.gz, the whole run's wall
# time and peak memory, and their ratios to a pass-through measured in the same run.
# Usage: bench/grainer.sh [build-dir] [size]   (defaults: build/, 256)
# Needs: a built Grainer (scripts/setup.sh), GNU time, Debian's python3 with numpy and nibabel.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(realpath -m "${1:-$here/build}")"
size="${2:-256}"
repeats="${REPEATS:-3}"
python=/usr/bin/python3
grainer="$build/tools/Grainer"

[ -x "$grainer" ] || "$here/scripts/setup.sh" "$build" >/dev/null
cmake -S "$here/bench/grainer" -B "$build/bench-grainer" -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc >/dev/null
cmake --build "$build/bench-grainer" -j "${QUARN_JOBS:-4}" --target grainerPassThrough >/dev/null
passthrough="$build/bench-grainer/grainerPassThrough"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A smooth positive image, so every model has something to act on.
"$python" - "$work" "$size" <<'PY'
import sys, numpy as np, nibabel as nib
work, n = sys.argv[1], int(sys.argv[2])
x = np.linspace(0, 4 * np.pi, n, dtype=np.float32)
img = 1000 + 200 * (np.sin(x)[:, None, None] + np.cos(x)[None, :, None] + np.sin(0.5 * x)[None, None, :])
img = nib.Nifti1Image(img.astype(np.float32), np.diag([1.0, 1.0, 1.0, 1.0]))
nib.save(img, f"{work}/in.nii")
nib.save(img, f"{work}/in.nii.gz")
PY

# Median wall time (s) and peak resident memory (KiB) of repeated runs of a command.
measure() {
  local runs=()
  for _ in $(seq "$repeats"); do
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null
    runs+=("$(cat "$work/time")")
  done
  printf '%s\n' "${runs[@]}" | sort -n | sed -n "$(( (repeats + 1) / 2 ))p"
}

div() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a / b }'; }

printf '%-8s %-26s %8s %10s %11s %11s\n' format run wall_s peak_MiB wall_ratio peak_ratio
for ext in nii nii.gz; do
  read -r floor_t floor_m < <(measure "$passthrough" "$work/in.$ext" "$work/out.$ext")
  printf '%-8s %-26s %8.2f %10.1f %11s %11s\n' "$ext" pass-through "$floor_t" "$(div "$floor_m" 1024)" 1.00 1.00
  for model in AdditiveGaussian SaltAndPepper Shot Speckle; do
    read -r t m < <(measure "$grainer" -d 3 -i "$work/in.$ext" -n "$model" -o "$work/out.$ext")
    printf '%-8s %-26s %8.2f %10.1f %11.2f %11.2f\n' "$ext" "Grainer $model" "$t" "$(div "$m" 1024)" \
      "$(div "$t" "$floor_t")" "$(div "$m" "$floor_m")"
  done
done

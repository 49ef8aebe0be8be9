#!/usr/bin/env bash
# Grainer against the floor of reading and writing the same image: for each noise
# model on a 256^3 float NIfTI, the whole run's wall time and peak memory written
# as .nii and as .nii.gz in the same run (read from the same .nii, so that the
# ratio is the cost of the compressed output), and both against a pass-through. When scikit-image is installed, the same job
# (read, add Gaussian noise, write) through nibabel and scikit-image, and the ratio
# of Grainer to it. Last, the compression alone: in one thread and on all cores.
# Usage: bench/grainer.sh [build-dir] [size]   (defaults: build/, 256)
# Needs: a built Grainer (scripts/setup.sh), GNU time, Debian's python3 with numpy and
# nibabel; python3-skimage for the Python job.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(realpath -m "${1:-$here/build}")"
size="${2:-256}"
repeats="${REPEATS:-3}"
python=/usr/bin/python3
grainer="$build/tools/Grainer"

[ -x "$grainer" ] || "$here/scripts/setup.sh" "$build" >/dev/null
cmake -S "$here/bench/grainer" -B "$build/bench-grainer" -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc >/dev/null
cmake --build "$build/bench-grainer" -j "${QUARN_JOBS:-4}" --target grainerPassThrough gzipBench >/dev/null
passthrough="$build/bench-grainer/grainerPassThrough"
gzipbench="$build/bench-grainer/gzipBench"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A smooth positive image, so every model has something to act on.
mkdir "$work/gz"
"$python" - "$work" "$size" <<'PY'
import sys, numpy as np, nibabel as nib
work, n = sys.argv[1], int(sys.argv[2])
x = np.linspace(0, 4 * np.pi, n, dtype=np.float32)
img = 1000 + 200 * (np.sin(x)[:, None, None] + np.cos(x)[None, :, None] + np.sin(0.5 * x)[None, None, :])
img = nib.Nifti1Image(img.astype(np.float32), np.diag([1.0, 1.0, 1.0, 1.0]))
nib.save(img, f"{work}/in.nii")
# In a folder of its own: ITK 5.2's NIfTI library takes the data of in.nii.gz from an
# in.nii beside it.
nib.save(img, f"{work}/gz/in.nii.gz")
PY

# Grainer's AdditiveGaussian at its defaults (mean 0, standard deviation 1), as a
# user of these libraries writes it; nibabel compresses at its own default level.
cat >"$work/noise.py" <<'PY'
import sys, numpy as np, nibabel as nib
from skimage.util import random_noise
img = nib.load(sys.argv[1])
noisy = random_noise(np.asanyarray(img.dataobj), mode="gaussian", mean=0.0, var=1.0, clip=False)
nib.save(nib.Nifti1Image(noisy.astype(np.float32), img.affine, img.header), sys.argv[2])
PY

# Median wall time (s) and peak resident memory (KiB) of repeated runs of a command,
# with EXT in its arguments replaced by ext; sets T and M.
measure() {
  local ext="$1" runs=()
  shift
  for _ in $(seq "$repeats"); do
    /usr/bin/time -f "%e %M" -o "$work/time" "${@//EXT/$ext}" >/dev/null
    runs+=("$(cat "$work/time")")
  done
  read -r T M < <(printf '%s\n' "${runs[@]}" | sort -n | sed -n "$(( (repeats + 1) / 2 ))p")
}

div() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mib() { awk -v a="$1" 'BEGIN { printf "%.1f", a / 1024 }'; }

# Both formats of one job: its figures and ratios, the first job giving the floor.
# Sets NII_T and GZ_T.
FLOOR_NII='' FLOOR_GZ=''
row() {
  local label="$1"
  shift
  measure nii "$@"
  NII_T=$T
  local nii_m=$M
  measure nii.gz "$@"
  GZ_T=$T
  if [ -z "$FLOOR_NII" ]; then
    FLOOR_NII=$NII_T FLOOR_GZ=$GZ_T
  fi
  printf '%-34s %7.2f %8s %8.2f %9s %7s %9s %8s\n' "$label" "$NII_T" "$(mib "$nii_m")" "$GZ_T" "$(mib "$M")" \
    "$(div "$GZ_T" "$NII_T")" "$(div "$NII_T" "$FLOOR_NII")" "$(div "$GZ_T" "$FLOOR_GZ")"
}

printf '%-34s %7s %8s %8s %9s %7s %9s %8s\n' run nii_s nii_MiB gz_s gz_MiB gz/nii nii/floor gz/floor
row pass-through "$passthrough" "$work/in.nii" "$work/out.EXT"
for model in AdditiveGaussian SaltAndPepper Shot Speckle; do
  row "Grainer $model" "$grainer" -d 3 -i "$work/in.nii" -n "$model" -o "$work/out.EXT"
  if [ "$model" = AdditiveGaussian ]; then
    grainer_nii=$NII_T grainer_gz=$GZ_T
  fi
done

if "$python" -c "import skimage" 2>/dev/null; then
  row "Python nibabel + scikit-image" "$python" "$work/noise.py" "$work/in.nii" "$work/out.EXT"
  echo "Grainer AdditiveGaussian / Python: nii $(div "$grainer_nii" "$NII_T"), nii.gz $(div "$grainer_gz" "$GZ_T")"
else
  echo "Python job skipped: scikit-image is not installed (python3-skimage)"
fi

# What a compressed input adds: ITK's readers inflate it in one thread.
measure nii "$passthrough" "$work/gz/in.nii.gz" "$work/out.nii"
echo "pass-through reading the input from .nii.gz instead: $(awk -v a="$T" -v b="$FLOOR_NII" 'BEGIN { printf "%.2f s, %+.2f s", a, a - b }')"

# The compression alone, of a noisy image, at the level of compressed outputs (1) and ITK's (6).
"$grainer" -d 3 -i "$work/in.nii" -n AdditiveGaussian -o "$work/noisy.nii" >/dev/null
"$gzipbench" "$work/noisy.nii" 1 6

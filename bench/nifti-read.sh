#!/usr/bin/env bash
# Grainer's NIfTI run against the physical floor: copying the input into the output's
# folder plus Grainer's own start-up (--version). For each build given, the median wall
# time and peak memory of `Grainer -d 3 -i in.nii -n AdditiveGaussian -o out.nii` on a
# 256^3 float image, its ratio to the floor, and the system calls of one run (strace -c
# -f, when strace is installed). FORM=gz reads in.nii.gz (compressed by nibabel) and
# writes out.nii.gz instead.
# Usage: bench/nifti-read.sh [build-dir] [other-build-dir...]   (default: build/)
# REPEATS=n runs each command n times (default 9), SIZE=n makes an n^3 image.
# Needs: built Grainers, GNU time, bash 5, Debian's python3 with numpy and nibabel.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
builds=("$@")
[ "${#builds[@]}" -gt 0 ] || builds=("$here/build")
size="${SIZE:-256}"
repeats="${REPEATS:-9}"
case "${FORM:-nii}" in
  nii) ext=nii ;;
  gz) ext=nii.gz ;;
  *) echo "FORM is nii or gz" >&2; exit 1 ;;
esac
python=/usr/bin/python3

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/out"

"$python" - "$work" "$size" "$ext" <<'PY'
import sys, numpy as np, nibabel as nib
work, n, ext = sys.argv[1], int(sys.argv[2]), sys.argv[3]
x = np.linspace(0, 4 * np.pi, n, dtype=np.float32)
img = 1000 + 200 * (np.sin(x)[:, None, None] + np.cos(x)[None, :, None] + np.sin(0.5 * x)[None, None, :])
nib.save(nib.Nifti1Image(img.astype(np.float32), np.eye(4)), f"{work}/in.{ext}")
PY

# The runs, each repeated in turn with the others so that all see the same load.
labels=("cp in.$ext out/")
commands=("cp $work/in.$ext $work/out/copy.$ext")
for build in "${builds[@]}"; do
  labels+=("$build: Grainer --version" "$build: Grainer AdditiveGaussian")
  commands+=("$build/tools/Grainer --version"
    "$build/tools/Grainer -d 3 -i $work/in.$ext -n AdditiveGaussian -o $work/out/out.$ext")
done

# Wall time (s, from the shell's clock) and peak resident memory (KiB, GNU time) of
# every run, outputs replaced as they are in use; then the median of each command.
cat "$work/in.$ext" >/dev/null # into the page cache
for _ in $(seq "$repeats"); do
  for i in "${!commands[@]}"; do
    start=$EPOCHREALTIME
    # shellcheck disable=SC2086 # the commands are words without blanks
    /usr/bin/time -f "%M" -o "$work/memory" ${commands[$i]} >/dev/null
    end=$EPOCHREALTIME
    echo "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }') $(cat "$work/memory")" >>"$work/runs.$i"
  done
done
median() { sort -n "$work/runs.$1" | sed -n "$(( (repeats + 1) / 2 ))p"; }

printf '%-48s %8s %8s %8s\n' run s MiB /floor
read -r copy memory < <(median 0)
printf '%-48s %8.3f %8.1f\n' "${labels[0]}" "$copy" "$(awk -v m="$memory" 'BEGIN { print m / 1024 }')"
for (( i = 1; i < ${#commands[@]}; i += 2 )); do
  read -r startup memory < <(median "$i")
  printf '%-48s %8.3f %8.1f\n' "${labels[$i]}" "$startup" "$(awk -v m="$memory" 'BEGIN { print m / 1024 }')"
  read -r run memory < <(median $(( i + 1 )))
  printf '%-48s %8.3f %8.1f %8.2f\n' "${labels[$(( i + 1 ))]}" "$run" "$(awk -v m="$memory" 'BEGIN { print m / 1024 }')" \
    "$(awk -v a="$run" -v b="$copy" -v c="$startup" 'BEGIN { print a / (b + c) }')"
  if command -v strace >/dev/null; then
    # shellcheck disable=SC2086
    strace -c -f -o "$work/calls" ${commands[$(( i + 1 ))]} >/dev/null
    awk '$NF ~ /^(total|read|pread64|lseek|write)$/ { calls[$NF] = $4 }
         END { printf "  system calls: %d in all; read %d, pread64 %d, lseek %d, write %d\n", calls["total"], calls["read"], calls["pread64"], calls["lseek"], calls["write"] }' "$work/calls"
  fi
done

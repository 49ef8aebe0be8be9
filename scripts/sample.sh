#!/usr/bin/env bash
# Sets up (installs what is missing, configures, builds the two programs) and runs
# both programs on the bundled sample images, saying what it does at each stage.
# Usage: scripts/sample.sh [output-dir]   (default: sample-output/)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$here/sample-output}"
build="$here/build"

# Only the two programs (QuarnPrograms: Warplet and Grainer, in one parallel build); the
# tests and benchmarks are scripts/test.sh's to build.
"$here/scripts/setup.sh" --target QuarnPrograms "$build"
mkdir -p "$out"
echo "== Running both programs on the bundled samples; results in $out =="

# Grainer: each of the four noise models on the bundled 3-D sample.
sample="$here/sample/anatomical.nii"
for model in "AdditiveGaussian[0,20]" "SaltAndPepper[0.02,2000,0]" "Shot[0.5]" "Speckle[0.2]"; do
  name="${model%%\[*}"
  echo "-- Grainer $model on sample/anatomical.nii: $out/grainer-$name.nii.gz"
  "$build/tools/Grainer" --verbose 1 --input-image "$sample" --noise-model "$model" \
    --output "$out/grainer-$name.nii.gz"
done

# Warplet: a B-spline and an exponential field over each bundled sample domain, 2-D and 3-D.
# The smoothing (last argument) of 3 voxels fits within the 25 voxels of the 3-D sample.
for dim_domain in "2:$here/sample/BrainT1SliceBorder20DirectionPlus30.mhd" "3:$here/sample/anatomical.nii"; do
  dim="${dim_domain%%:*}"
  domain="${dim_domain#*:}"
  echo "-- Warplet $dim BSpline over sample/${domain##*/}: $out/warplet-bspline-${dim}d.nii.gz" \
    "(its settings in warplet-bspline-${dim}d.txt)"
  "$build/tools/Warplet" "$dim" BSpline "$domain" "$out/warplet-bspline-${dim}d.nii.gz" \
    >"$out/warplet-bspline-${dim}d.txt"
  echo "-- Warplet $dim Exponential over sample/${domain##*/}: $out/warplet-exponential-${dim}d.nii.gz"
  "$build/tools/Warplet" "$dim" Exponential "$domain" "$out/warplet-exponential-${dim}d.nii.gz" 1000 10 1 3
done

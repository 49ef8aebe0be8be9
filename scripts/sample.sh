#!/usr/bin/env bash
# Sets up, builds and runs both programs on the bundled sample images.
# Usage: scripts/sample.sh [output-dir]   (default: sample-output/)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$here/sample-output}"
build="$here/build"

"$here/scripts/setup.sh" "$build" >/dev/null
mkdir -p "$out"

# Grainer: each of the four noise models on the bundled 3-D sample.
sample="$here/test/data/real/anatomical.nii"
for model in "AdditiveGaussian[0,20]" "SaltAndPepper[0.02,2000,0]" "Shot[0.5]" "Speckle[0.2]"; do
  name="${model%%\[*}"
  "$build/tools/Grainer" --verbose 1 --input-image "$sample" --noise-model "$model" \
    --output "$out/grainer-$name.nii.gz"
  echo "Grainer $model: $out/grainer-$name.nii.gz"
done

#!/usr/bin/env bash
# Sets up, builds and runs both programs on the bundled sample images.
# Usage: scripts/sample.sh [output-dir]   (default: sample-output/)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="${1:-$here/sample-output}"
build="$here/build"

"$here/scripts/setup.sh" "$build" >/dev/null
mkdir -p "$out"
echo "Sample programs are not built yet." >&2
exit 1

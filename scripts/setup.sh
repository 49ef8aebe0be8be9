#!/usr/bin/env bash
# Installs what the build needs (when missing), configures and builds.
# Usage: scripts/setup.sh [build-dir] [extra cmake arguments...]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
shift || true

"$here/scripts/install-missing.sh" g++ make cmake git libinsighttoolkit5-dev libgtest-dev python3 python3-nibabel python3-numpy

jobs="${QUARN_JOBS:-$(nproc)}"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc "$@"
cmake --build "$build" -j "$jobs"

#!/usr/bin/env bash
# Installs what is missing of the set-up's package list (scripts/packages.txt), configures
# and builds: every target, or only those named with --target.
# Usage: scripts/setup.sh [--target name]... [build-dir] [extra cmake arguments...]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
targets=()
while [ "${1:-}" = "--target" ]; do
  targets+=("$2")
  shift 2
done
build="${1:-$here/build}"
shift || true

"$here/scripts/install-missing.sh"

jobs="${QUARN_JOBS:-$(nproc)}"
echo "== Configuring $build =="
# Debian's GDCM export names tools that are not installed, and CMake warns of each at
# length on every configure: harmless, so the configure output goes to a log, shown
# whole when configuring fails.
mkdir -p "$build"
log="$build/configure.log"
if ! cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc "$@" \
  >"$log" 2>&1; then
  cat "$log" >&2
  echo "Configuring failed; its output is above and in $log" >&2
  exit 1
fi
echo "== Building ${targets[*]:-everything} in $build =="
cmake --build "$build" -j "$jobs" ${targets[@]/#/--target=}

#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite; then builds it again with
# AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer and runs it
# under them; then runs every fuzz target for a short bounded time. Each build's
# link lines are checked against the set-up's package list.
# QUARN_FUZZ_SECONDS sets the fuzz time per target (0 skips the fuzz runs).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build"

"$here/scripts/setup.sh" "$build"
"$here/scripts/check-packages.sh" "$build"
cd "$build"
ctest --output-on-failure -j "$(nproc)"

echo "== Sanitizer build (ASan, UBSan, LSan) =="
asan="$here/build-asan"
"$here/scripts/setup.sh" "$asan" -DQUARN_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
"$here/scripts/check-packages.sh" "$asan"
(
  source "$here/scripts/sanitizer-env.sh"
  cd "$asan"
  ctest --output-on-failure -j "$(nproc)"
)

fuzz_seconds="${QUARN_FUZZ_SECONDS:-45}"
if [ "$fuzz_seconds" -gt 0 ]; then
  echo "== Fuzz runs (${fuzz_seconds}s per target) =="
  "$here/scripts/fuzz.sh" "$fuzz_seconds" "$here/build-fuzz"
  "$here/scripts/check-packages.sh" "$here/build-fuzz"
fi

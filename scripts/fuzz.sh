#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time, all at once.
# Usage: scripts/fuzz.sh [seconds-per-target] [build-dir]
# Fails on any crash, leak, sanitizer report or broken invariant; the input that
# caused it is left in <build-dir>/artifacts/<target>/.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-300}"
build="${2:-$here/build-fuzz}"

"$here/scripts/install-missing.sh"

targets=($(sed -n '/^set(QUARN_FUZZ_TARGETS/,/)/p' "$here/test/fuzz/QuarnFuzzTargets.cmake" \
  | tr -d '()' | tr ' ' '\n' | grep '^Fuzz' || true))
if [ ${#targets[@]} -eq 0 ]; then
  echo "No fuzz targets."
  exit 0
fi

# binutils' archiver, as for the other builds: CMake would take llvm-ar where it happens
# to be installed, and the set-up's list does not bring it.
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DCMAKE_AR:FILEPATH=/usr/bin/ar -DCMAKE_RANLIB:FILEPATH=/usr/bin/ranlib \
  -DQUARN_BUILD_FUZZERS=ON -DQUARN_SANITIZE=ON -DQUARN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "${QUARN_JOBS:-$(nproc)}" --target "${targets[@]}"

source "$here/scripts/sanitizer-env.sh"

pids=()
for t in "${targets[@]}"; do
  # New inputs go to a scratch corpus; the seeds in the repository stay as they are.
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t" "$build/logs"
  "$build/test/fuzz/$t" "$build/corpus/$t" "$here/test/fuzz/corpus/$t" \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t/" >"$build/logs/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  if wait "${pids[$i]}"; then
    echo "fuzz $t: clean ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$t.log" | grep -o '[0-9]*$') runs in ${seconds}s)"
  else
    failed=1
    echo "fuzz $t: FAILED, log $build/logs/$t.log, input in $build/artifacts/$t/"
    tail -n 40 "$build/logs/$t.log"
  fi
done
exit $failed

#!/usr/bin/env bash
# Builds the unit suite, and the programs it runs as subprocesses, with
# AddressSanitizer and UndefinedBehaviorSanitizer (scripts/sanitizer-build.sh,
# the build the fuzz programs share) and runs the whole suite, one shard per
# core. Any report fails the run.
#   SANITIZE_BUILD_DIR  build directory (default build-sanitize)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${SANITIZE_BUILD_DIR:-build-sanitize}"
scripts/sanitizer-build.sh "$BUILD" update_tests
# Subprocesses (update-sim, mkupfw, mkcamera) inherit these: a report there
# exits with 99, which no test expects.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:exitcode=99:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=99"
# The suite in one shard per core, side by side (the tests are independent,
# as ctest -j runs them); each shard's output is shown when it ends. Ends
# with "sanitize: N passed, 0 failed", or the failed shards' count.
shards=$(nproc)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
pids=()
for ((i = 0; i < shards; i++)); do
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i \
    "$BUILD/update_tests" --gtest_filter='-*DeathTest*:*/*DeathTest*' --gtest_brief=1 >"$logs/$i" 2>&1 &
  pids+=($!)
done
passed=0 failed=0
for ((i = 0; i < shards; i++)); do
  status=0
  wait "${pids[$i]}" || status=$?
  echo "-- shard $((i + 1)) of $shards (exit status $status)"
  cat "$logs/$i"
  n=$(sed -n -E 's/^\[  PASSED  \] ([0-9]+) tests?\.$/\1/p' "$logs/$i" | tail -n 1)
  if [ "$status" -ne 0 ] || [ -z "$n" ]; then
    failed=$((failed + 1))
  else
    passed=$((passed + n))
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "sanitize: $failed of $shards shards failed"
  exit 1
fi
echo "sanitize: $passed passed, 0 failed"

#!/usr/bin/env bash
# Builds the libFuzzer programs (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time from its seed
# corpus in tests/fuzz/corpus/<target>/. A crash fails the run; the input
# that caused it stays in <build>/crashes/<target>/.
#   FUZZ_SECONDS     seconds per target (default 30)
#   FUZZ_BUILD_DIR   build directory (default build-fuzz)
#   FUZZ_TARGETS     targets to run (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${FUZZ_BUILD_DIR:-build-fuzz}"
SECONDS_PER_TARGET="${FUZZ_SECONDS:-30}"
TARGETS="${FUZZ_TARGETS:-image env fw_record options kernel_views signature json}"
scripts/install-deps.sh clang-14 libclang-rt-14-dev cmake ninja-build pkg-config libsodium-dev nlohmann-json3-dev python3
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATE_WERROR=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DUPDATE_BUILD_TESTS=OFF -DUPDATE_BUILD_FUZZ=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$BUILD" --target fuzz_targets

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=()
summary=()
for t in $TARGETS; do
  work="$BUILD/corpus/$t"
  crashes="$BUILD/crashes/$t"
  mkdir -p "$work" "$crashes"
  log="$BUILD/fuzz_$t.log"
  echo "== fuzz_$t for ${SECONDS_PER_TARGET}s"
  status=0
  # Standard output and error of the program are closed (-close_fd_mask=3);
  # the fuzzer's own report still reaches the log.
  "$BUILD/fuzz_$t" -max_total_time="$SECONDS_PER_TARGET" -max_len=8192 -timeout=10 \
    -rss_limit_mb=1024 -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "$work" "tests/fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  found=$(find "$crashes" -type f | wc -l)
  summary+=("fuzz_$t: ${runs:-?} executions, $found crash inputs, status $status")
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    failed+=("$t")
    tail -n 60 "$log"
  fi
done
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing failed: ${failed[*]} (inputs in $BUILD/crashes/)"
  exit 1
fi

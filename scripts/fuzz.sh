#!/usr/bin/env bash
# Builds the libFuzzer programs (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, in the build the sanitizer run of the unit
# suite shares: scripts/sanitizer-build.sh) and runs each for a bounded time
# from its seed corpus in tests/fuzz/corpus/<target>/, as many side by side
# as the machine has cores. A crash fails the run; the input that caused it
# stays in <build>/crashes/<target>/.
#   FUZZ_SECONDS     seconds per target (default 30)
#   FUZZ_BUILD_DIR   build directory (default $SANITIZE_BUILD_DIR, or build-sanitize)
#   FUZZ_TARGETS     targets to run (default: all)
#   FUZZ_JOBS        targets run side by side (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${FUZZ_BUILD_DIR:-${SANITIZE_BUILD_DIR:-build-sanitize}}"
SECONDS_PER_TARGET="${FUZZ_SECONDS:-30}"
TARGETS="${FUZZ_TARGETS:-image env fw_record options kernel_views signature json}"
JOBS="${FUZZ_JOBS:-$(nproc)}"
scripts/sanitizer-build.sh "$BUILD" fuzz_targets

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# fuzz TARGET: runs one target into $BUILD/fuzz_TARGET.log and leaves its
# exit status in $BUILD/fuzz_TARGET.status.
fuzz() {
  local t=$1 work="$BUILD/corpus/$1" crashes="$BUILD/crashes/$1" status=0
  mkdir -p "$work" "$crashes"
  echo "== fuzz_$t for ${SECONDS_PER_TARGET}s"
  # Standard output and error of the program are closed (-close_fd_mask=3);
  # the fuzzer's own report still reaches the log.
  "$BUILD/fuzz_$t" -max_total_time="$SECONDS_PER_TARGET" -max_len=8192 -timeout=10 \
    -rss_limit_mb=1024 -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "$work" "tests/fuzz/corpus/$t" >"$BUILD/fuzz_$t.log" 2>&1 || status=$?
  echo "$status" >"$BUILD/fuzz_$t.status"
}

running=0
for t in $TARGETS; do
  rm -f "$BUILD/fuzz_$t.status"
  fuzz "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=()
summary=()
for t in $TARGETS; do
  log="$BUILD/fuzz_$t.log"
  status=$(cat "$BUILD/fuzz_$t.status" 2>/dev/null || echo "?")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" 2>/dev/null | tail -1)
  found=$(find "$BUILD/crashes/$t" -type f | wc -l)
  summary+=("fuzz_$t: ${runs:-?} executions, $found crash inputs, status $status")
  if [ "$status" != 0 ] || [ "$found" -ne 0 ]; then
    failed+=("$t")
    tail -n 60 "$log"
  fi
done
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing failed: ${failed[*]} (inputs in $BUILD/crashes/)"
  exit 1
fi

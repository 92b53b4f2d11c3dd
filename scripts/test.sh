#!/usr/bin/env bash
# Builds everything and runs every test, step by step: the build and unit
# tests (build/), the Debian packages, every other documented build
# configuration, the ARM build and its unit tests under qemu-arm-static
# (build-arm/), then the robustness runs. Beside these steps, in a second
# lane, run the VM tests of the camera build and then, once the packages are
# built, the VM scenarios on an emulated ARM machine (from the armhf
# package): each is mostly one emulator process, so it takes about one core
# while the other steps build and test on the rest. The other steps run at a
# lower priority (nice), so that the emulator keeps its core and its
# timeouts hold.
#
# Ends with one line per step: what ran, how many passed and how long the
# step took (from its start to its end; the lanes overlap, so the total
# comes last). A step that fails, or that ran nothing, fails the run: the run
# stops as soon as the step in front ends, or, for a step of the second
# lane, when the step in front that runs beside it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
LOGS=$(mktemp -d)
START=$(date +%s)
LANE=""
# The summary's order.
STEPS=(build unit vm package configs buildarm arm armvm sanitize fuzz)
BESIDE=(vm armvm)

# The time since START (seconds since the epoch), as "M min S s".
took() { local s=$(($(date +%s) - $1)); echo "$((s / 60)) min $((s % 60)) s"; }

# The count in the last line of a log matching an anchored sed pattern
# whose first group is the count; fails when there is none or it is 0.
count_from() { # LOG SED-REGEX
  local n
  n=$(sed -n -E "s/$2/\\1/p" "$1" | tail -n 1)
  [ -n "$n" ] && [ "$n" -gt 0 ] && echo "$n"
}
# ctest's last line when every test passed.
ctest_passed() { count_from "$1" '^100% tests passed, 0 tests failed out of ([0-9]+)$'; }

# A build step's line names what it built, and fails when a program is missing.
summary_build() {
  [ -x build/update ] && [ -x build/update-sim ] && [ -x build/update_tests ] &&
    echo "build/ built: update, update-sim, the host tools and the tests (RelWithDebInfo)"
}
summary_buildarm() {
  [ -x build-arm/update_tests ] && [ -f build-arm/update-arm ] &&
    echo "build-arm/ built: the tests and update-arm, $(stat -c %s build-arm/update-arm) bytes (MinSizeRel)"
}
summary_unit() { local n; n=$(ctest_passed "$1") && echo "$n unit tests passed (build/, ctest -L unit)"; }
summary_vm() { local n; n=$(count_from "$1" '^vm: ([0-9]+) passed, 0 failed$') && echo "$n VM scenarios passed (tests/vm, x86-64)"; }
summary_configs() {
  local n
  n=$(grep -c -E '^configs: built [A-Za-z]+$' "$1") && [ "$n" -gt 0 ] &&
    echo "$n more build configurations built: $(sed -n -E 's/^configs: built ([A-Za-z]+)$/\1/p' "$1" | paste -sd ' ' -) (the programs and host tools; the tests run in build/, RelWithDebInfo)"
}
summary_arm() { local n; n=$(ctest_passed "$1") && echo "$n unit tests passed (build-arm/, qemu-arm-static)"; }
summary_package() { local n; n=$(count_from "$1" '^package: ([0-9]+) passed, 0 failed$') && echo "$n package checks passed (scripts/package.sh)"; }
summary_armvm() { local n; n=$(count_from "$1" '^vm-armhf: ([0-9]+) passed, 0 failed$') && echo "$n VM scenarios passed (emulated ARM machine)"; }
summary_sanitize() { local n; n=$(count_from "$1" '^sanitize: ([0-9]+) passed, 0 failed$') && echo "$n unit tests passed under ASan and UBSan (build-sanitize/, clang)"; }
summary_fuzz() {
  local n
  n=$(grep -c -E '^fuzz_[a-z_]+: [0-9]+ executions, 0 crash inputs, status 0$' "$1") && [ "$n" -gt 0 ] &&
    echo "$n fuzz targets ran without a crash or a broken check (build-sanitize/)"
}

# run_step NAME SHOW COMMAND...: runs COMMAND with its output kept in
# $LOGS/NAME.log (and shown as it comes when SHOW is "show"), then
# `summary_NAME LOG` gives the step's line from that log (what ran, how many
# passed), or fails when it finds nothing that ran. The line, with the
# step's time, goes to $LOGS/NAME.line and "passed" or "failed" to
# $LOGS/NAME.status. Fails when the step failed.
# A new step is one line below and one summary function.
run_step() {
  local name=$1 show=$2 start line status=passed
  shift 2
  start=$(date +%s)
  echo "$*" >"$LOGS/$name.started"
  if [ "$show" = show ]; then
    echo "== $name: $*"
    # (set -e does not hold inside a step: every failure returns.)
    "$@" 2>&1 | tee "$LOGS/$name.log" || status=failed
  else
    "$@" >"$LOGS/$name.log" 2>&1 || status=failed
  fi
  if [ "$status" = failed ]; then
    line="FAILED ($*)"
  elif ! line=$("summary_$name" "$LOGS/$name.log"); then
    line="FAILED, nothing ran ($*)"
    status=failed
  fi
  echo "$name: $line [$(took "$start")]" >"$LOGS/$name.line"
  echo "$status" >"$LOGS/$name.status.new"
  mv "$LOGS/$name.status.new" "$LOGS/$name.status"
  [ "$status" = passed ]
}

# show_beside ended|all: the output of the second lane's steps that have
# ended (or also of those that still run), each once.
show_beside() {
  local name
  for name in "${BESIDE[@]}"; do
    [ -e "$LOGS/$name.started" ] && [ ! -e "$LOGS/$name.shown" ] || continue
    [ "$1" = all ] || [ -e "$LOGS/$name.status" ] || continue
    echo "== $name, beside the other steps: $(cat "$LOGS/$name.started")"
    cat "$LOGS/$name.log" 2>/dev/null || true
    : >"$LOGS/$name.shown"
  done
  return 0
}

# finish STATUS: stops the second lane if it still runs, shows what it
# wrote, prints the summary and exits with STATUS.
finish() {
  local name
  trap - EXIT INT TERM
  if [ -n "$LANE" ]; then
    stop_tree "$LANE"
    wait "$LANE" 2>/dev/null || true
    LANE=""
  fi
  show_beside all
  echo
  for name in "${STEPS[@]}"; do
    if [ -e "$LOGS/$name.line" ]; then
      cat "$LOGS/$name.line"
    elif [ -e "$LOGS/$name.started" ]; then
      echo "$name: stopped before its end"
    fi
  done
  echo "total: $(took "$START") (vm and armvm beside the other steps)"
  rm -rf "$LOGS"
  exit "$1"
}

# stop_tree PID: ends a process and everything it started, each held first
# so that none starts another meanwhile.
stop_tree() {
  local child
  kill -STOP "$1" 2>/dev/null || return 0
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    stop_tree "$child"
  done
  kill -TERM "$1" 2>/dev/null || true
  kill -CONT "$1" 2>/dev/null || true
}

# A step of the second lane that failed stops the run; the output of one
# that ended is shown.
check_beside() {
  local name
  show_beside ended
  for name in "${BESIDE[@]}"; do
    if [ "$(cat "$LOGS/$name.status" 2>/dev/null)" = failed ]; then finish 1; fi
  done
  return 0
}

# step NAME COMMAND...: a step of the first lane.
step() {
  local name=$1
  shift
  run_step "$name" show "$@" || finish 1
  check_beside
}

# Every other build configuration the README documents, as a user would
# build it, but with warnings as errors, into build-configs/TYPE: the
# programs and host tools, which must compile in each; the tests run in
# build/ (RelWithDebInfo), where they are built.
build_configs() {
  local type
  for type in Release MinSizeRel Debug; do
    cmake -S . -B "build-configs/$type" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DUPDATE_WERROR=ON \
      -DUPDATE_BUILD_TESTS=OFF >/dev/null || return 1
    cmake --build "build-configs/$type" || return 1
    echo "configs: built $type"
  done
}

# The second lane: the VM tests of the camera build (tests/vm, their own
# static build in build-vm/), then the same scenarios once more with the ARM
# build, from the armhf package that the package step builds (build-pkg/), on
# an emulated ARM machine with Debian's armhf kernel.
beside_lane() {
  run_step vm quiet tests/vm/run.sh || return 1
  until [ -e "$LOGS/package.status" ]; do sleep 1; done
  [ "$(cat "$LOGS/package.status")" = passed ] || return 1
  run_step armvm quiet tests/vm/run.sh --arch armhf
}

trap 'finish 1' EXIT INT TERM
beside_lane &
LANE=$!
renice -n 10 -p $$ >/dev/null || true

step build scripts/build.sh
step unit ctest --test-dir build --output-on-failure --no-tests=error -L unit -j "$(nproc)"
# The Debian packages (host tools amd64, camera program armhf), their file
# lists and lintian, and the installed files (docs/integration.md).
step package scripts/package.sh
step configs build_configs
step buildarm scripts/build-arm.sh
step arm ctest --test-dir build-arm --output-on-failure --no-tests=error -j "$(nproc)"
# Robustness: the unit suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# then every fuzz target for a bounded time (one build for both, build-sanitize/).
step sanitize scripts/sanitize.sh
step fuzz scripts/fuzz.sh

wait "$LANE" || true
LANE=""
check_beside
# Every step ran and passed (the second lane's too).
for name in "${STEPS[@]}"; do
  [ "$(cat "$LOGS/$name.status" 2>/dev/null)" = passed ] || finish 1
done
finish 0

#!/usr/bin/env bash
# Builds everything and runs every test, step by step: the build and unit
# tests (build/), the VM tests of the camera build, every documented build
# configuration, the ARM build and its unit tests under qemu-arm-static
# (build-arm/), the Debian packages, the VM scenarios on an emulated ARM
# machine (from the armhf package), then the robustness runs. Ends with one
# line per step: what ran, how many passed and how long the step took. A step
# that fails, or that ran nothing, stops the run there.
set -euo pipefail
cd "$(dirname "$0")/.."
LOGS=$(mktemp -d)
trap 'rm -rf "$LOGS"' EXIT
SUMMARY=()

print_summary() {
  echo
  printf '%s\n' "${SUMMARY[@]}"
}

# step NAME COMMAND...: runs COMMAND with its output shown and kept in
# $LOGS/NAME.log, then `summary_NAME LOG` prints the step's line from that
# log (what ran, how many passed) and fails when it finds nothing that ran.
# A new step is one line here and one summary function.
step() {
  local name=$1 line start took
  shift
  echo "== $name: $*"
  start=$SECONDS
  if ! "$@" 2>&1 | tee "$LOGS/$name.log"; then
    SUMMARY+=("$name: FAILED ($*) [$(took $start)]")
    print_summary
    exit 1
  fi
  if ! line=$("summary_$name" "$LOGS/$name.log"); then
    SUMMARY+=("$name: FAILED, nothing ran ($*) [$(took $start)]")
    print_summary
    exit 1
  fi
  SUMMARY+=("$name: $line [$(took $start)]")
}

# The time since START (a value of $SECONDS), as "M min S s".
took() { local s=$((SECONDS - $1)); echo "$((s / 60)) min $((s % 60)) s"; }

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
    echo "$n more build configurations built: $(sed -n -E 's/^configs: built ([A-Za-z]+)$/\1/p' "$1" | paste -sd ' ' -) (RelWithDebInfo is build/)"
}
summary_arm() { local n; n=$(ctest_passed "$1") && echo "$n unit tests passed (build-arm/, qemu-arm-static)"; }
summary_package() { local n; n=$(count_from "$1" '^package: ([0-9]+) passed, 0 failed$') && echo "$n package checks passed (scripts/package.sh)"; }
summary_armvm() { local n; n=$(count_from "$1" '^vm-armhf: ([0-9]+) passed, 0 failed$') && echo "$n VM scenarios passed (emulated ARM machine)"; }
summary_sanitize() { local n; n=$(count_from "$1" '^sanitize: ([0-9]+) passed, 0 failed$') && echo "$n unit tests passed under ASan and UBSan (build-sanitize/)"; }
summary_fuzz() {
  local n
  n=$(grep -c -E '^fuzz_[a-z_]+: [0-9]+ executions, 0 crash inputs, status 0$' "$1") && [ "$n" -gt 0 ] &&
    echo "$n fuzz targets ran without a crash or a broken check (build-fuzz/)"
}

# Every build configuration the README documents, built plainly as a user
# would, but with warnings as errors, into build-configs/TYPE. The test
# build (build/) is RelWithDebInfo.
build_configs() {
  local type
  for type in Release MinSizeRel Debug; do
    # (set -e does not hold inside a step: every failure returns.)
    cmake -S . -B "build-configs/$type" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DUPDATE_WERROR=ON \
      >/dev/null || return 1
    cmake --build "build-configs/$type" || return 1
    echo "configs: built $type"
  done
}

step build scripts/build.sh
step unit ctest --test-dir build --output-on-failure --no-tests=error -L unit -j "$(nproc)"
step vm tests/vm/run.sh
step configs build_configs
step buildarm scripts/build-arm.sh
step arm ctest --test-dir build-arm --output-on-failure --no-tests=error -j "$(nproc)"
# The Debian packages (host tools amd64, camera program armhf), their file
# lists and lintian, and the installed files (docs/integration.md).
step package scripts/package.sh
# The VM scenarios once more with the ARM build, from its armhf package, on an
# emulated ARM machine with Debian's armhf kernel.
step armvm tests/vm/run.sh --arch armhf
# Robustness: the unit suite under AddressSanitizer and UndefinedBehaviorSanitizer
# (build-sanitize/), then every fuzz target for a bounded time (build-fuzz/).
step sanitize scripts/sanitize.sh
step fuzz scripts/fuzz.sh

print_summary

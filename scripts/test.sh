#!/usr/bin/env bash
# Builds everything and runs every test: the unit tests and the VM tests
# (build/), the unit tests of the ARM build under qemu-arm-static
# (build-arm/), the Debian packages, the VM scenarios on an emulated ARM
# machine (from the armhf package), then the robustness runs. Ends with one
# summary line.
set -euo pipefail
cd "$(dirname "$0")/.."
LOGS=$(mktemp -d)
trap 'rm -rf "$LOGS"' EXIT

# Runs a test step with its output shown and kept for the summary.
step() { # NAME COMMAND...
  local name=$1
  shift
  "$@" 2>&1 | tee "$LOGS/$name.log"
}

scripts/build.sh
step unit ctest --test-dir build --output-on-failure -j "$(nproc)"
scripts/build-arm.sh
step arm ctest --test-dir build-arm --output-on-failure -j "$(nproc)"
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

# Every step above stops the run when it fails, so all that ran passed.
passed=0
for name in unit arm; do
  n=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$LOGS/$name.log" | tail -n 1)
  passed=$((passed + ${n:-0}))
done
n=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\.$/\1/p' "$LOGS/sanitize.log" | tail -n 1)
passed=$((passed + ${n:-0}))
n=$(sed -n 's/^vm-armhf: \([0-9]*\) passed, 0 failed$/\1/p' "$LOGS/armvm.log" | tail -n 1)
passed=$((passed + ${n:-0}))
n=$(sed -n 's/^package: \([0-9]*\) passed, 0 failed$/\1/p' "$LOGS/package.log" | tail -n 1)
passed=$((passed + ${n:-0}))
n=$(grep -c '0 crash inputs, status 0$' "$LOGS/fuzz.log" || true)
passed=$((passed + n))
echo
echo "all: $passed passed, 0 failed"

#!/usr/bin/env bash
# Builds everything and runs every test: the unit tests and the VM tests
# (build/), the unit tests of the ARM build under qemu-arm-static
# (build-arm/), then the robustness runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
scripts/build-arm.sh
ctest --test-dir build-arm --output-on-failure -j "$(nproc)"
# Robustness: the unit suite under AddressSanitizer and UndefinedBehaviorSanitizer
# (build-sanitize/), then every fuzz target for a bounded time (build-fuzz/).
scripts/sanitize.sh
scripts/fuzz.sh

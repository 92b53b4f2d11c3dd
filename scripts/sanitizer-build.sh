#!/usr/bin/env bash
# Configures and builds the sanitizer build that the unit suite under the
# sanitizers (scripts/sanitize.sh) and the libFuzzer programs
# (scripts/fuzz.sh) share, so that the product and the virtual camera are
# compiled once for both:
#
#   scripts/sanitizer-build.sh BUILD-DIR TARGET...
#
# clang, AddressSanitizer and UndefinedBehaviorSanitizer (a report aborts),
# the fuzzer's coverage instrumentation (-fsanitize=fuzzer-no-link; only the
# libFuzzer programs link the fuzzer itself), -O2 with line tables only
# (what a report's stack needs). With clang and line tables alone the build
# takes about a third of the processor time of g++'s -O2 with full debug
# information, and -O1 would save nothing more while it runs the suite and
# the fuzzers slower. Warnings are errors, as in every build of the scripts.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { echo "usage: scripts/sanitizer-build.sh BUILD-DIR TARGET..." >&2; exit 2; }
BUILD=$1
shift
scripts/install-deps.sh clang-14 libclang-rt-14-dev cmake ninja-build pkg-config libgtest-dev libgmock-dev \
  zlib1g-dev nlohmann-json3-dev libsodium-dev openssl python3
flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer"
opt="-O2 -gline-tables-only -DNDEBUG"
# A tree configured before with another compiler is configured anew.
if [ -f "$BUILD/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-14$' "$BUILD/CMakeCache.txt"; then
  rm -rf "$BUILD/CMakeCache.txt" "$BUILD/CMakeFiles"
fi
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATE_STATIC=OFF -DUPDATE_WERROR=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DUPDATE_BUILD_FUZZ=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$opt" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$BUILD" --target "$@"

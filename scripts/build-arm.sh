#!/usr/bin/env bash
# Cross-builds for the camera (32-bit ARM Cortex-A7, hard float) into
# build-arm/: the static, stripped camera program build-arm/update-arm and,
# unless --program-only is given, the unit tests to run under qemu-arm-static.
set -euo pipefail
cd "$(dirname "$0")/.."
tests=ON
[ "${1:-}" = "--program-only" ] && tests=OFF
# libsodium (signatures and SHA-256) is linked into the camera program, so
# its armhf package is needed by every ARM build.
pkgs=(g++-arm-linux-gnueabihf cmake ninja-build pkg-config libsodium-dev:armhf nlohmann-json3-dev)
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO dpkg --add-architecture armhf
  $SUDO apt-get update -qq
fi
if [ "$tests" = ON ]; then
  # python3-jsonschema: the check of the tests' JSON documents runs on the
  # build machine.
  pkgs+=(qemu-user-static libgtest-dev zlib1g-dev:armhf python3 python3-jsonschema)
fi
scripts/install-deps.sh "${pkgs[@]}"
cmake -S . -B build-arm -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DUPDATE_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DUPDATE_BUILD_TESTS=$tests >/dev/null
cmake --build build-arm
arm-linux-gnueabihf-strip -o build-arm/update-arm build-arm/update
echo "build-arm/update-arm: $(stat -c %s build-arm/update-arm) bytes, $(file -b build-arm/update-arm 2>/dev/null || echo 'ARM executable')"

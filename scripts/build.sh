#!/usr/bin/env bash
# Installs the build's packages and builds everything into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev nlohmann-json3-dev libsodium-dev openssl python3 python3-jsonschema
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATE_WERROR=ON >/dev/null
# As many compile jobs as the machine has cores.
cmake --build build -j "$(nproc)"

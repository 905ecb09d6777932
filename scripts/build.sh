#!/usr/bin/env bash
# Configures and builds the program and its tests into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTFTP_BUILD_TESTS=ON "$@"
cmake --build build

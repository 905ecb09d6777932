#!/usr/bin/env bash
# Installs what building and running the program need (no test tools),
# builds the program into build/ without the tests, and opens the window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-build-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTFTP_BUILD_TESTS=OFF
cmake --build build --target tftpserver
exec build/app/tftpserver

#!/usr/bin/env bash
# Installs what the build and the tests need, builds, and runs every test:
# the native build, then the 32-bit Windows build under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600

scripts/install-windows-deps.sh
scripts/build-windows.sh

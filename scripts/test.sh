#!/usr/bin/env bash
# Installs what the build and the tests need, builds, and runs every test:
# the native build; the engine, toolkit, window and reliability tests under
# AddressSanitizer with UndefinedBehaviorSanitizer; the engine's, the
# reliability and the log line list's tests (label toolkit_threads) under
# ThreadSanitizer; the fuzz harnesses for a short while (clang); then the
# 32-bit Windows build under wine; then the packages (scripts/package.sh into
# dist/), installed and run as a user would.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
scripts/install-deps.sh

echo "== native build"
scripts/build.sh
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600 -LE package

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTFTP_SANITIZE=address
cmake --build build-asan
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900 -LE "interop|boot"

echo "== ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTFTP_SANITIZE=thread -DTFTP_BUILD_GUI=OFF
cmake --build build-tsan
ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 900 -L 'tftp|reliability|toolkit_threads'

echo "== fuzz harnesses (short run)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DTFTP_BUILD_GUI=OFF
cmake --build build-fuzz --target fuzz_packet fuzz_netascii fuzz_transfer
ctest --test-dir build-fuzz --output-on-failure -j "$jobs" --timeout 600 -L fuzz

echo "== 32-bit Windows build under wine"
scripts/install-windows-deps.sh
scripts/build-windows.sh

echo "== packages: built into dist/, then installed and run as a user would"
scripts/package.sh
ctest --test-dir build --output-on-failure --timeout 900 -L package
ctest --test-dir build-win32 --output-on-failure --timeout 300 -L package

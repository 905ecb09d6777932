#!/usr/bin/env bash
# Cross-builds the 32-bit Windows program and its tests into build-win32/ and,
# unless --no-test is given, runs those tests under wine (the end-to-end test
# on a virtual display). Needs scripts/install-windows-deps.sh once.
set -euo pipefail
cd "$(dirname "$0")/.."
run_tests=1
if [ "${1:-}" = "--no-test" ]; then run_tests=0; shift; fi
build=build-win32
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake -DTFTP_SANITIZE= "$@"
cmake --build "$build"
if [ "$run_tests" -eq 1 ]; then
  # Set the wine prefix up before ctest, whose test discovery allows each
  # executable a few seconds only, and keep its wineserver up between tests.
  prefix="$PWD/$build/wineprefix"
  TFTP_WINEPREFIX="$prefix" tests/win32/wine-run.sh cmd /c exit
  WINEPREFIX="$prefix" wineserver -p 30 || true  # one may already be up for this prefix: fine
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 -LE package
fi

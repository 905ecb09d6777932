#!/usr/bin/env bash
# Builds the packages into dist/:
#   vedezuvovo-duzezu_VERSION_ARCH.deb       Debian package (build-release/)
#   VedezuvOVO-Duzezu-VERSION-win32.zip      portable Windows program
#   VedezuvOVO-Duzezu-VERSION-win32-setup.exe  Windows installer (NSIS)
# (the last two from the release cross build in build-win32-release/). The
# version is the one of project() in CMakeLists.txt. Installs its tools first
# (scripts/install-package-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-package-deps.sh
dist=$PWD/dist
rm -rf "$dist"
mkdir -p "$dist"

echo "== Debian package"
# Debian's own compiler and linker flags for packages, hardening included.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTFTP_BUILD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
cmake --build build-release
(cd build-release && cpack)

echo "== Windows zip and installer"
cmake -S . -B build-win32-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTFTP_BUILD_TESTS=OFF -DTFTP_SANITIZE= \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake
cmake --build build-win32-release
nsi=build-win32-release/packaging/installer.nsi
name=$(sed -n 's/^!define PACKAGE "\(.*\)"$/\1/p' "$nsi")
# One stripped tree for both, so the zip and the installer hold the same bytes.
staging=build-win32-release/staging
rm -rf "$staging"
cmake --install build-win32-release --prefix "$staging/$name" --strip
(cd "$staging" && cmake -E tar cf "$dist/$name.zip" --format=zip "$name")
makensis -V2 -DSTAGING="$PWD/$staging/$name" -DOUTFILE="$dist/$name-setup.exe" "$nsi"

echo "== dist/"
ls -l dist

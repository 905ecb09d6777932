#!/usr/bin/env bash
# Installs what scripts/package.sh needs on top of the build's packages: the
# Debian package's tools (dpkg-shlibdeps, and file, which CPack asks which
# files are executables), the MinGW-w64 i686 cross compiler for the Windows
# program, and makensis for its installer. Idempotent; runs as root, or
# through sudo otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-build-deps.sh

packages=(
  dpkg-dev file
  g++-mingw-w64-i686 mingw-w64-i686-dev
  nsis
)

scripts/apt-install.sh "${packages[@]}"

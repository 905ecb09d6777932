#!/usr/bin/env bash
# Installs what the 32-bit Windows build and its tests need on top of
# install-deps.sh: the MinGW-w64 i686 cross compiler (its posix-thread
# variant is used by name, the system alternatives stay as they are), wine
# with its 32-bit half (the i386 architecture is added for wine32), a virtual
# display and the tools that find, drive and photograph the window there.
# Idempotent; runs as root, or through sudo otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

packages=(
  # cross build
  g++-mingw-w64-i686 mingw-w64-i686-dev
  # running it (fonts-wine: the faces a Windows program expects, MS Sans Serif among them)
  wine wine32:i386 fonts-wine
  # the window tests: virtual display, screenshot (xwd, netpbm)
  xvfb xauth x11-apps netpbm
)

if [ "$(id -u)" -eq 0 ]; then as_root=(); else as_root=(sudo); fi
# wine32 is an i386 package; apt-install.sh reads the lists anew for it.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${as_root[@]}" dpkg --add-architecture i386
fi
scripts/apt-install.sh "${packages[@]}"

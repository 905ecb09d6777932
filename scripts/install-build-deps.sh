#!/usr/bin/env bash
# Installs the Debian packages that building the program and opening its
# window need, and nothing for the tests (install-deps.sh adds those).
# Idempotent; runs as root, or through sudo otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-tools-dev-tools libgl-dev
  libqt6opengl6-dev  # Qt6UiTools needs Qt6OpenGLWidgets; only a Recommends of qt6-base-dev
  libasio-dev
  # the window: Qt's display plugins, and faces for its fonts (Liberation Sans
  # stands in for MS Sans Serif, with the same widths as Arial)
  qt6-qpa-plugins fonts-liberation2 fonts-dejavu-core
)

scripts/apt-install.sh "${packages[@]}"

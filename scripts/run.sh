#!/usr/bin/env bash
# Installs what the build needs, builds, and opens the window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
exec build/app/tftpserver

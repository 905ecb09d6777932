#!/usr/bin/env bash
# Runs a wine test with TFTP_SMALL_VOLUME pointing at a 256 KiB tmpfs, in a
# mount namespace of its own (so nothing outside sees the mount) and with a
# wine prefix of its own (whose wineserver then runs in that namespace too).
#
#   small-volume.sh PREFIX_DIR COMMAND...
# Exits 77 (skipped) where no mount namespace can be had.
set -euo pipefail
prefix=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
  echo "small-volume: needs root and a mount namespace; skipped" >&2
  exit 77
fi
mkdir -p "$prefix"
exec unshare --mount --propagation private bash -c '
  set -euo pipefail
  volume=$(mktemp -d)
  mount -t tmpfs -o size=256k tmpfs "$volume"
  export TFTP_WINEPREFIX="$1" TFTP_SMALL_VOLUME="Z:${volume//\//\\}"
  shift
  trap "WINEPREFIX=$TFTP_WINEPREFIX wineserver -k 2>/dev/null || true" EXIT
  "$@"
' small-volume "$prefix/wineprefix" "$@"

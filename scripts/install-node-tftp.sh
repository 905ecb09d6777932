#!/usr/bin/env bash
# Installs the npm package "tftp" (a TFTP client with windowsize, which the
# interoperability tests run as a peer) at a pinned version under PREFIX
# (default /usr/local/lib/tftp-test-clients/node), with Debian's Node.js and
# npm if the machine has no npm. Idempotent.
set -euo pipefail
prefix="${1:-/usr/local/lib/tftp-test-clients/node}"
version=0.1.2
if [ "$(id -u)" -eq 0 ]; then as_root=(); else as_root=(sudo); fi
# A machine's own Node.js may bring its npm outside Debian's packages.
command -v npm >/dev/null || "$(dirname "$0")/apt-install.sh" nodejs npm
installed="$(node -p "require('$prefix/node_modules/tftp/package.json').version" 2>/dev/null || true)"
if [ "$installed" != "$version" ]; then
  "${as_root[@]}" mkdir -p "$prefix"
  "${as_root[@]}" npm install --prefix "$prefix" --no-audit --no-fund --no-save "tftp@$version"
fi

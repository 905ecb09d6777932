#!/usr/bin/env bash
# The Debian package's metadata as the distribution's tools judge it: lintian
# (no error and no warning), AppStream's validator on the metainfo and
# desktop-file-validate on the desktop entry, both read out of the package.
#
#   lint.sh DEB WORK_DIR
set -euo pipefail
deb=$1
work=$2
skip() { echo "lint: SKIPPED: $*"; exit 77; }
fail() { echo "lint: FAILED: $*" >&2; exit 1; }

[ -f "$deb" ] || skip "$deb is not built: run scripts/package.sh"
for tool in lintian appstreamcli desktop-file-validate; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh)"
done

rm -rf "$work"
mkdir -p "$work"
dpkg-deb -x "$deb" "$work/tree"

metainfo=("$work"/tree/usr/share/metainfo/*.metainfo.xml)
desktop=("$work"/tree/usr/share/applications/*.desktop)
[ -f "${metainfo[0]}" ] || fail "no AppStream metainfo in the package"
[ -f "${desktop[0]}" ] || fail "no desktop entry in the package"

echo "lint: appstreamcli validate ${metainfo[0]##*/}"
appstreamcli validate --no-net "${metainfo[0]}" || fail "appstreamcli validate"
echo "lint: desktop-file-validate ${desktop[0]##*/}"
out=$(desktop-file-validate "${desktop[0]}" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"
# The desktop entry's icon and program are in the package.
icon=$(sed -n 's/^Icon=//p' "${desktop[0]}")
program=$(sed -n 's/^Exec=//p' "${desktop[0]}")
[ -f "$work/tree/usr/share/icons/hicolor/64x64/apps/$icon.png" ] || fail "no 64x64 icon $icon in hicolor"
[ -x "$work/tree/usr/bin/$program" ] || fail "no /usr/bin/$program"
[ -f "$work/tree/usr/share/man/man1/$program.1.gz" ] || fail "no man page for $program"

echo "lint: lintian ${deb##*/}"
# lintian warns that it runs as root, which it may do on a package it only reads.
lintian --fail-on error,warning --display-info "$deb" 2> >(grep -v 'running with root privileges' >&2) ||
  fail "lintian"
echo "lint: passed"

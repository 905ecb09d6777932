#!/usr/bin/env bash
# Runs a Windows executable under wine with the build's own wine prefix, and
# passes its exit code through. The prefix is created once, under a lock, so
# tests started in parallel do not race wine's first-run set-up.
set -euo pipefail
# A prefix named for the test (TFTP_WINEPREFIX) wins over an inherited one.
WINEPREFIX="${TFTP_WINEPREFIX:-${WINEPREFIX:-${HOME:-/tmp}/.wine-tftp-win32}}"
export WINEPREFIX
export WINEARCH=win32
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installer prompts: the program needs neither.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      wineboot --init >/dev/null 2>&1
      wineserver -w
      # Debian's wine does not find the faces of fonts-wine by itself; a
      # Windows program's "MS Sans Serif", Tahoma and the caption buttons'
      # Marlett come from there. TFTP_WINE_FONT_LINKS=0 leaves a prefix as a
      # user's fresh one is, with wine's substitutes for those faces.
      if [ -d /usr/share/wine/fonts ] && [ "${TFTP_WINE_FONT_LINKS:-1}" != 0 ]; then
        ln -sf /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/"
      fi
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"

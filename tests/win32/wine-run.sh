#!/usr/bin/env bash
# Runs a Windows executable under wine with the build's own wine prefix, and
# passes its exit code through. The prefix is set up once, under a lock, so
# tests started in parallel do not race wine's first-run set-up; a crash
# ends the program with its exception's code instead of waiting in a dialog.
set -euo pipefail
# A prefix named for the test (TFTP_WINEPREFIX) wins over an inherited one.
WINEPREFIX="${TFTP_WINEPREFIX:-${WINEPREFIX:-${HOME:-/tmp}/.wine-tftp-win32}}"
export WINEPREFIX
export WINEARCH=win32
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installer prompts: the program needs neither.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# Set up once a prefix; the mark is made last, so a test never starts in a
# prefix that is half set up.
ready="$WINEPREFIX/.tftp-prefix-ready"
if [ ! -f "$ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$ready" ]; then
      [ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1
      # A crash fails at once, with wine's backtrace on standard error:
      # winedbg, which wine starts on an unhandled exception (AeDebug; it
      # falls back to "winedbg --auto" when that key names no debugger),
      # would otherwise open its crash dialog on the test's display and wait
      # there for a click until the test timed out. ShowCrashDialog=0 is
      # winetricks' "nocrashdialog".
      wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
      wineserver -w
      # Debian's wine does not find the faces of fonts-wine by itself; a
      # Windows program's "MS Sans Serif", Tahoma and the caption buttons'
      # Marlett come from there. TFTP_WINE_FONT_LINKS=0 leaves a prefix as a
      # user's fresh one is, with wine's substitutes for those faces.
      if [ -d /usr/share/wine/fonts ] && [ "${TFTP_WINE_FONT_LINKS:-1}" != 0 ]; then
        ln -sf /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/"
      fi
      touch "$ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec wine "$@"

#!/usr/bin/env bash
# Runs a command on a virtual X display of its own (Xvfb), for wine programs
# that open windows, then ends the wine processes of its wine prefix
# ($TFTP_WINEPREFIX, else $WINEPREFIX, as wine-run.sh takes it) and the display.
set -euo pipefail
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xvfb_pid=$!
cleanup() {
  local prefix="${TFTP_WINEPREFIX:-${WINEPREFIX:-}}"
  if [ -n "$prefix" ]; then WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true; fi
  kill "$xvfb_pid" 2>/dev/null || true
  rm -f "$fifo"
}
trap cleanup EXIT
# Xvfb writes the display number once it accepts clients.
read -r -t 30 display_number <"$fifo" || { echo "with-display: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display_number"
# Inside a wine virtual desktop the windows are not X top-level windows: wine
# draws their frames, and closing one does not wait for a window manager that
# is not there.
here=$(cd "$(dirname "$0")" && pwd)
"$here/wine-run.sh" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
"$here/wine-run.sh" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f >/dev/null 2>&1
"$@"

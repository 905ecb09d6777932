#!/usr/bin/env bash
# The Windows program end to end: the real tftpserver.exe under wine on a
# virtual X display, driven through its window by WindowDriver.exe (under wine
# too), with curl on the Linux side as the TFTP client.
#
#   end-to-end.sh TFTPSERVER_EXE WINDOW_DRIVER_EXE WORK_DIR
#
# Leaves WORK_DIR/tftpserver-win32-initial.png (the window as it opens) and
# WORK_DIR/tftpserver-win32.png (serving the default share C:\TFTP-Root, its
# log filled; docs/window-win32.png is this one), as wine draws them.
set -euo pipefail

exe=$1
driver_exe=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)

mkdir -p "$work"
work=$(cd "$work" && pwd)
share="$work/share"
rm -rf "$share" "$work/client"
mkdir -p "$share" "$work/client"

# A prefix of its own: a wine prefix's desktop belongs to one display.
export TFTP_WINEPREFIX="$work/wineprefix" WINEPREFIX="$work/wineprefix"
wine_run() { "$here/wine-run.sh" "$@"; }
drv() { wine_run "$driver_exe" "$@" | tr -d '\r'; }
fail() { echo "end-to-end: FAILED: $*" >&2; exit 1; }
step() { echo "end-to-end: $*"; }

pids=()
cleanup() {
  local rc=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # Ends the wine processes of this test's own prefix only.
  WINEPREFIX="$work/wineprefix" wineserver -k 2>/dev/null || true
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null || true
  [ -n "${fifo:-}" ] && rm -f "$fifo"
  exit "$rc"
}
trap cleanup EXIT

# A display of our own; Xvfb names it on the pipe once it accepts clients.
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 30 display_number <"$fifo" || fail "Xvfb did not start"
export DISPLAY=":$display_number"

# Wine draws the window frame itself inside a virtual desktop, so the
# screenshot shows the caption bar without a window manager.
wine_run reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
wine_run reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f >/dev/null 2>&1

step "starting $(basename "$exe") on $DISPLAY"
wine_run "$exe" >"$work/tftpserver.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")

geometry=$(drv wait-window)
step "window: $geometry"
case "$geometry" in
  "frame 305,159,"*" client 423x398 sysmenu 1 minimize 1 maximize 0 sizable 0") ;;
  *) fail "window geometry or frame: $geometry" ;;
esac

# The window with its frame, from the virtual desktop.
screenshot() {
  xwd -root -silent | xwdtopnm 2>/dev/null | pnmcut -left 295 -top 130 -width 445 -height 445 | pnmtopng \
    >"$1" 2>/dev/null
  [ -s "$1" ] || fail "no screenshot $1"
}
drv wait-color red >/dev/null || fail "status line is not red at the start"
screenshot "$work/tftpserver-win32-initial.png"

port=$(drv free-port)
share_win="Z:${share//\//\\}"
drv set-port "$port"
drv set-path "$share_win"

step "Button1 starts the server on port $port, share $share_win"
drv click-start
drv wait-status "TFTP Server Active" | tee "$work/started.txt"
grep -q "port field disabled | path field disabled" "$work/started.txt" || fail "fields not locked while running"
drv wait-color green >/dev/null || fail "status line is not green while running"

url="tftp://127.0.0.1:$port"
curl_tftp() { curl --silent --show-error --max-time 60 "$@"; }

step "downloads and uploads through it, byte-exact"
for size in 0 511 512 513 70000 1048576; do
  head -c "$size" /dev/urandom >"$share/down-$size.bin"
  # curl (7.88) refuses the tsize 0 that an empty file's OACK carries, so the
  # empty file goes without options.
  no_options=()
  [ "$size" -eq 0 ] && no_options=(--tftp-no-options)
  curl_tftp "${no_options[@]}" -o "$work/client/down-$size.bin" "$url/down-$size.bin"
  cmp "$share/down-$size.bin" "$work/client/down-$size.bin" || fail "download of $size bytes differs"

  head -c "$size" /dev/urandom >"$work/client/up-$size.bin"
  curl_tftp -T "$work/client/up-$size.bin" "$url/up-$size.bin"
  cmp "$work/client/up-$size.bin" "$share/up-$size.bin" || fail "upload of $size bytes differs"
done
curl_tftp --tftp-blksize 8192 -o "$work/client/big-8k.bin" "$url/down-1048576.bin"
cmp "$share/down-1048576.bin" "$work/client/big-8k.bin" || fail "download with blksize 8192 differs"
curl_tftp --tftp-blksize 8192 -T "$work/client/up-1048576.bin" "$url/up-8k.bin"
cmp "$work/client/up-1048576.bin" "$share/up-8k.bin" || fail "upload with blksize 8192 differs"
curl_tftp -o "$work/client/v6.bin" "tftp://[::1]:$port/down-70000.bin"
cmp "$share/down-70000.bin" "$work/client/v6.bin" || fail "download over IPv6 differs"
if curl_tftp -o "$work/client/none.bin" "$url/..\\escape.bin" 2>/dev/null; then
  fail "a name leaving the share was served"
fi

# Holds a file of the share open from another Windows process, the way
# WindowDriver's hold commands do, until release_file.
hold_file() {  # MODE NAME
  coproc HOLD { "$here/wine-run.sh" "$driver_exe" "$1" "$share_win\\$2" 2>&1; }
  pids+=("$HOLD_PID")
  local held
  read -r -t 30 held <&"${HOLD[0]}" || fail "the holder did not open $2"
  [ "${held%$'\r'}" = held ] || fail "the holder said: $held"
}
release_file() {
  local pid=$HOLD_PID
  eval "exec ${HOLD[1]}>&-"
  wait "$pid" || fail "the holder failed"
}

step "a download of a file that another program writes is refused"
head -c 5000 /dev/urandom >"$share/written.bin"
hold_file hold-write written.bin
# curl exits with 69 for the server's ERROR 2, access violation.
curl_tftp -o "$work/client/written.bin" "$url/written.bin" 2>"$work/written-download.err" && rc=0 || rc=$?
[ "$rc" -eq 69 ] || fail "a file held by a writer: curl exit code $rc, not 69 (access violation)"
release_file
curl_tftp -o "$work/client/written.bin" "$url/written.bin"
cmp "$share/written.bin" "$work/client/written.bin" || fail "download after the writer closed differs"

step "an upload over a file that a download holds open (read, deny writers)"
echo "version 1" >"$share/held.bin"
echo "version 2" >"$work/client/held.bin"
hold_file hold held.bin
curl_tftp -T "$work/client/held.bin" "$url/held.bin" 2>"$work/held-upload.err" && rc=0 || rc=$?
[ "$rc" -eq 69 ] || fail "an upload over a held file: curl exit code $rc, not 69 (access violation)"
[ "$(cat "$share/held.bin")" = "version 1" ] || fail "the held file changed"
[ -z "$(find "$share" -name '*tftp-part*')" ] || fail "a staging file was left behind"
release_file
curl_tftp -T "$work/client/held.bin" "$url/held.bin"
[ "$(cat "$share/held.bin")" = "version 2" ] || fail "the upload after the reader closed did not replace the file"

drv log | tr -d '\r' >"$work/log.txt"
grep -q "^\[TransferComplete\]	127.0.0.1$" "$work/log.txt" || fail "no [TransferComplete] line in the log"
grep -q "^\[UDP Read\] 	127.0.0.1$" "$work/log.txt" || fail "no [UDP Read] line in the log"
step "log: $(grep -c . "$work/log.txt") lines"

step "a second click stops it"
drv click-start
drv wait-status "TFTP Server Shutdown" | tee "$work/stopped.txt"
grep -q "port field enabled | path field enabled" "$work/stopped.txt" || fail "fields still locked after the stop"
drv wait-color red >/dev/null || fail "status line is not red after the stop"
if curl --silent --max-time 3 -o "$work/client/after.bin" "$url/down-512.bin"; then
  fail "still serving after the stop"
fi

# The screenshot serves the default share, so it shows no path of the machine
# that made it: a clean log, a start, one download and one upload.
step "screenshot, serving C:\\TFTP-Root"
default_share="$WINEPREFIX/drive_c/TFTP-Root"
rm -rf "$default_share"
mkdir -p "$default_share"
head -c 70000 /dev/urandom >"$default_share/boot.bin"
echo "configuration" >"$work/client/config.txt"
drv click-clean
drv set-path 'C:\TFTP-Root'
port=$(drv free-port)
drv set-port "$port"
drv click-start
drv wait-status "TFTP Server Active" >/dev/null
url="tftp://127.0.0.1:$port"
curl_tftp -o "$work/client/boot.bin" "$url/boot.bin"
cmp "$default_share/boot.bin" "$work/client/boot.bin" || fail "download from C:\\TFTP-Root differs"
curl_tftp -T "$work/client/config.txt" "$url/config.txt"
cmp "$work/client/config.txt" "$default_share/config.txt" || fail "upload into C:\\TFTP-Root differs"
drv wait-log-count "[TransferComplete]	127.0.0.1" 2 >/dev/null
drv log | tr -d '\r' >"$work/screenshot-log.txt"
if grep -q 'Z:' "$work/screenshot-log.txt"; then fail "the screenshot's log names a build path"; fi
screenshot "$work/tftpserver-win32.png"
drv click-start
drv wait-status "TFTP Server Shutdown" >/dev/null

step "closing the window ends the program with exit code 0"
drv close
wait "$app_pid" && rc=0 || rc=$?
[ "$rc" -eq 0 ] || fail "exit code $rc"
step "passed"

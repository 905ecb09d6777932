#!/usr/bin/env bash
# Makes docs/window-linux.png: the real program (build/app/tftpserver, Qt)
# on a virtual X display of its own, started through its window on a free
# port with a share in a temporary folder, serving a few real transfers to
# curl; the screen is then photographed with xwd and cut to the window.
# docs/window-win32.png comes from the Windows end-to-end test
# (tests/win32/end-to-end.sh, which drives tftpserver.exe under wine the same
# way); run `ctest --test-dir build-win32 -R win32_end_to_end` and copy its
# tftpserver-win32.png, as this script does when that file is there.
#
# Needs Xvfb, xdotool, xwd and netpbm (Debian: xvfb xdotool x11-apps netpbm).
set -euo pipefail
cd "$(dirname "$0")/.."
exe=${1:-build/app/tftpserver}
work=$(mktemp -d)
share="$work/share"
mkdir -p "$share" "$work/client"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fifo="$work/display"
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
pids+=($!)
read -r -t 30 display_number <"$fifo"
export DISPLAY=":$display_number"

head -c 70000 /dev/urandom >"$share/pxelinux.0"
printf 'default linux\n' >"$share/boot.cfg"
"$exe" >"$work/program.log" 2>&1 &
pids+=($!)
window=$(xdotool search --sync --onlyvisible --name "VedezuvOVO Duzezu" | head -n 1)
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); s.bind(("::", 0)); print(s.getsockname()[1])')

# The fields and the button, where the window description puts them.
field() {  # x y text
  xdotool mousemove --window "$window" "$1" "$2" click --repeat 3 1
  xdotool key --window "$window" ctrl+a BackSpace
  xdotool type --window "$window" "$3"
}
# Typed and clicked again if the server is not listening after a few
# seconds: keys sent while the window is still settling can be lost.
for _ in 1 2 3; do
  field 120 62 "$port"
  field 120 130 "$share"
  xdotool mousemove --window "$window" 266 64 click 1
  for _ in $(seq 50); do
    if ss -uln | grep -q ":$port "; then break 2; fi
    sleep 0.1
  done
done

url="tftp://127.0.0.1:$port"
curl --silent --show-error --max-time 20 --tftp-blksize 1468 -o "$work/client/pxelinux.0" "$url/pxelinux.0"
curl --silent --show-error --max-time 20 -o "$work/client/boot.cfg" "$url/boot.cfg"
head -c 3000 /dev/urandom >"$work/client/upload.bin"
curl --silent --show-error --max-time 20 -T "$work/client/upload.bin" "$url/upload.bin"
curl --silent --max-time 20 --path-as-is -o "$work/client/none" "$url/../etc/passwd" || true
cmp "$share/pxelinux.0" "$work/client/pxelinux.0"
sleep 1  # the log's last lines are drawn

eval "$(xdotool getwindowgeometry --shell "$window")"
xwd -root -silent | xwdtopnm 2>/dev/null | pnmcut -left "$X" -top "$Y" -width "$WIDTH" -height "$HEIGHT" |
  pnmtopng >docs/window-linux.png
echo "docs/window-linux.png: ${WIDTH}x${HEIGHT}"

win32_png=build-win32/tests/win32/end-to-end/tftpserver-win32.png
if [ -f "$win32_png" ]; then
  cp "$win32_png" docs/window-win32.png
  echo "docs/window-win32.png from $win32_png"
fi

#!/bin/sh
# Runs inside the Debian root of deb-install.sh, on xvfb-run's display, as
# the user who serves: starts the installed program, presses its Start Server
# button (its place in the window's description, main_window/Unit1.ui: x 208,
# y 52, 117 x 25), waits until port 69 is bound, and downloads
# ~/TFTP-Root/boot.img with curl, byte-exact. Ends the program after.
set -eu
log=/tmp/tftpserver-$(id -un).log
tftpserver >"$log" 2>&1 &
app=$!
trap 'kill "$app" 2>/dev/null || true' EXIT
fail() { echo "drive-window: $*" >&2; cat "$log" >&2; exit 1; }

# Waits up to SECONDS for COMMAND to succeed.
wait_for() {
  tries=$(($1 * 10))
  shift
  until "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}
# Port 69 (0045) bound for UDP in this network namespace, IPv4 or IPv6.
port_69_bound() { grep -qE '^ *[0-9]+: [0-9A-F]+:0045 ' /proc/net/udp /proc/net/udp6; }

window=$(timeout 60 xdotool search --sync --name '^VedezuvOVO Duzezu$' | head -n 1) ||
  fail "no window appeared"
xdotool mousemove --window "$window" 266 64 click 1
wait_for 30 port_69_bound || fail "port 69 was not bound after Start Server"
curl --silent --show-error --max-time 60 -o /tmp/boot.img tftp://127.0.0.1/boot.img || fail "curl failed"
cmp "$HOME/TFTP-Root/boot.img" /tmp/boot.img || fail "the download differs"
rm -f /tmp/boot.img
echo "drive-window: $(id -un) got $(wc -c <"$HOME/TFTP-Root/boot.img") bytes byte-exact on port 69"

#!/usr/bin/env bash
# boot_test.sh CASE --tftp-host BIN --window-host BIN
#
# One virtual machine boots over TFTP inside a namespace of its own (see
# bootlab.sh) and must print the marker with the right token:
#   bios  SeaBIOS + iPXE option ROM, served by the engine (bench/tftp_host)
#   uefi  OVMF's PXE (tsize probe, then the read of snponly.efi), then iPXE,
#         served by the program's window (window_host)
# Exits 77 (skipped) with the reason where the machine cannot run QEMU in a
# namespace. BOOT_DEADLINE (seconds, 180 by default) bounds the boot;
# BOOT_ACCEL=kvm|tcg forces the accelerator; LAB_KEEP=1 keeps the lab folder.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bootlab.sh
source "$HERE/bootlab.sh"
lab_contain "$0" "$@"

case_=${1:-}; shift || true
tftp_host=""; window_host=""
while [ $# -gt 0 ]; do
  case "$1" in
    --tftp-host) tftp_host=$2; shift ;;
    --window-host) window_host=$2; shift ;;
    *) echo "boot_test.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
case "$case_" in
  bios) server=ours; server_bin=$tftp_host ;;
  uefi) server=window; server_bin=$window_host ;;
  *) echo "usage: boot_test.sh bios|uefi --tftp-host BIN --window-host BIN" >&2; exit 2 ;;
esac
[ -x "$server_bin" ] || { echo "boot_test.sh: no server executable for $case_ ($server_bin)" >&2; exit 2; }

reason=$(lab_missing)
if [ -n "$reason" ]; then echo "SKIPPED: boot_$case_: $reason"; exit 77; fi

deadline=${BOOT_DEADLINE:-180}
t_start=$EPOCHREALTIME
lab_init
lab_dhcp
lab_accel
lab_server "$server" "$server_bin"

fail() {
  echo "FAIL: boot_$case_ ($LAB_ACCEL): $*" >&2
  local f
  for f in "$LAB_DIR"/vm1.serial "$LAB_DIR"/vm1.qemu.err "$LAB_DIR"/server.out "$LAB_DIR"/server.err "$LAB_DIR"/dnsmasq.log; do
    [ -s "$f" ] || continue
    echo "---- $(basename "$f") (last 40 lines)" >&2
    tail -n 40 "$f" >&2
  done
  exit 1
}

lab_log "boot_$case_: $server serves a $case_ machine ($LAB_ACCEL), deadline ${deadline}s"
lab_vm vm1 "$case_" 1
t_vm=${LAB_VM_START[vm1]}
if ! lab_wait_event vm1 marker "$deadline" ev; then
  case "$ev" in
    *kvmfail*) fail "KVM stopped the machine (see vm1.qemu.err); BOOT_ACCEL=tcg runs it under TCG" ;;
    *) fail "no marker within ${deadline}s (last event: $ev)" ;;
  esac
fi
read -r _ _ t_marker token <<<"$ev"
[ "$token" = "$LAB_TOKEN" ] || fail "marker token '$token', expected '$LAB_TOKEN': stage2.ipxe arrived altered"
lab_stop_vm vm1
lab_stop_server

# The server's own account of the boot: every file the firmware read was
# sent whole.
log=$LAB_DIR/server.err
[ "$server" = window ] && log=$LAB_DIR/server.out
expect() { grep -qF -- "$1" "$log" || fail "the server's log has no line with: $1"; }
size() { stat -c %s "$LAB_SHARE/$1"; }
if [ "$case_" = uefi ]; then
  expect "Size probe of \"snponly.efi\""
  expect "Sent \"snponly.efi\" to $LAB_NET."
  expect ": $(size snponly.efi) bytes in"
fi
expect "Sent \"boot.ipxe\" to $LAB_NET."
expect "Sent \"stage2.ipxe\" to $LAB_NET."
expect ": $(size stage2.ipxe) bytes in"

awk -v a="$t_start" -v b="$t_marker" -v c="$t_vm" -v s="$(size stage2.ipxe)" -v acc="$LAB_ACCEL" -v n="$case_" \
  'BEGIN { printf "PASS: boot_%s (%s): marker %.1f s after the machine started, %.1f s in all; stage2 %d bytes\n", n, acc, b - c, b - a, s }'

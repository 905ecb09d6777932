#!/usr/bin/env bash
# boot_test.sh CASE --tftp-host BIN --window-host BIN
#
# One virtual machine boots over TFTP inside a namespace of its own (see
# scripts/lib/bootlab.sh) and must print the marker with the right token:
#   bios  SeaBIOS + iPXE option ROM, served by the engine (bench/tftp_host)
#   uefi  OVMF's PXE (tsize probe, then the read of snponly.efi), then iPXE,
#         served by the program's window (window_host)
#   uboot U-Boot (x86_64) fetches a 2 MiB random file with tftpboot at
#         blksize 1468 and windowsize 8 from the engine; the size it reports
#         and its crc32 of the loaded bytes must match the file, and its ACKs
#         must show the window was used
#   grub_uefi  OVMF loads GRUB's core.efi from grub-mknetdir's directory,
#         GRUB its modules and grub.cfg by absolute names; served by the
#         program's window
#   grub_bios  iPXE's option ROM loads GRUB's core.0, GRUB its modules and
#         grub.cfg, then boots iPXE's kernel with an initrd; served by the
#         engine (see grublab.sh)
# Exits 77 (skipped) with the reason where the machine cannot run QEMU in a
# namespace. BOOT_DEADLINE (seconds, 180 by default) bounds the boot;
# BOOT_ACCEL=kvm|tcg forces the accelerator; LAB_KEEP=1 keeps the lab folder.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/lib/bootlab.sh
source "$HERE/../../scripts/lib/bootlab.sh"
# shellcheck source=grublab.sh
source "$HERE/grublab.sh"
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
  uboot) server=ours; server_bin=$tftp_host ;;
  grub_uefi) server=window; server_bin=$window_host; fw=uefi; grub=x86_64-efi ;;
  grub_bios) server=ours; server_bin=$tftp_host; fw=bios; grub=i386-pc ;;
  *) echo "usage: boot_test.sh bios|uefi|uboot|grub_uefi|grub_bios --tftp-host BIN --window-host BIN" >&2; exit 2 ;;
esac
fw=${fw:-$case_}
grub=${grub:-}
[ -x "$server_bin" ] || { echo "boot_test.sh: no server executable for $case_ ($server_bin)" >&2; exit 2; }

reason=$(lab_missing "$fw")
if [ -z "$reason" ] && [ -n "$grub" ]; then reason=$(grub_missing "$grub"); fi
if [ -z "$reason" ] && [ "$case_" = uboot ] && ! command -v nft >/dev/null; then
  reason="nft is not installed (package nftables, scripts/install-deps.sh)"
fi
if [ -n "$reason" ]; then echo "SKIPPED: boot_$case_: $reason"; exit 77; fi

fail() {
  echo "FAIL: boot_$case_ ($LAB_ACCEL): $*" >&2
  # The window prints its log only as it stops.
  lab_stop_vm vm1
  lab_stop_server
  local f
  for f in "$LAB_DIR"/vm1.serial "$LAB_DIR"/vm1.qemu.err "$LAB_DIR"/server.out "$LAB_DIR"/server.err "$LAB_DIR"/dnsmasq.log; do
    [ -s "$f" ] || continue
    echo "---- $(basename "$f") (last 40 lines)" >&2
    tail -n 40 "$f" >&2
  done
  exit 1
}

deadline=${BOOT_DEADLINE:-180}
t_start=$EPOCHREALTIME
# GRUB's share needs none of iPXE's long chain.
[ -z "$grub" ] || LAB_STAGE2_LINES=1
lab_init
if [ -n "$grub" ]; then grub_make_share "$grub" "${GRUB_CHAIN_LINES:-4000}" || fail "cannot make GRUB's net directory"; fi
lab_dhcp
lab_accel
lab_server "$server" "$server_bin"

log "boot_$case_: $server serves a $case_ machine ($LAB_ACCEL), deadline ${deadline}s"
if [ "$case_" = uboot ]; then
  # The loss rules with no loss: only their counters, for the ACKs.
  lab_loss 0 || fail "cannot count datagrams with nftables"
  file=uboot.bin
  head -c $((2 * 1024 * 1024)) /dev/urandom > "$LAB_SHARE/$file"
  chmod 644 "$LAB_SHARE/$file"
  want_size=$(stat -c %s "$LAB_SHARE/$file")
  want_crc=$(lab_crc32 "$LAB_SHARE/$file")
  lab_vm vm1 uboot 1
  t_vm0=${LAB_VM_START[vm1]}
  lab_uboot_run vm1 "$file" "$deadline" || fail "$LAB_UBOOT_EVENT"
  read -r _ _ t_end <<<"$LAB_UBOOT_EVENT"
  read -r got_size got_crc timeouts restarts <<<"$(lab_uboot_result vm1)"
  counters=$(lab_counters)
  lab_stop_vm vm1
  lab_stop_server
  [ "$got_size" = "$want_size" ] || fail "U-Boot reports $got_size bytes transferred, the file has $want_size"
  [ "$got_crc" = "$want_crc" ] || fail "U-Boot's crc32 of the loaded bytes is $got_crc, the file's is $want_crc"
  grep -qF -- "Sent \"$file\" to $LAB_NET." "$LAB_DIR/server.err" || fail "the server's log has no line for $file sent"
  # Windowsize 8: U-Boot acknowledges every eighth block, so the server
  # hears about an eighth as many datagrams as it sends; lock-step would be
  # one for one.
  blocks=$(( want_size / 1468 + 1 ))
  to_server=$(sed -n 's/^to_server=\([0-9]*\) .*/\1/p' <<<"$counters")
  [ -n "$to_server" ] && [ "$to_server" -lt $(( blocks / 4 )) ] ||
    fail "the server got ${to_server:-?} datagrams for $blocks blocks: windowsize 8 was not used ($counters)"
  awk -v a="$t_start" -v b="$t_end" -v c="$t_vm0" -v s="$want_size" -v acc="$LAB_ACCEL" -v t="$timeouts" -v r="$restarts" -v n="$to_server" \
    'BEGIN { printf "PASS: boot_uboot (%s): %d bytes, crc32 right, %d timeouts (%d restarts), %d datagrams to the server; %.1f s after the machine started, %.1f s in all\n", acc, s, t, r, n, b - c, b - a }'
  exit 0
fi
lab_vm vm1 "$fw" 1
t_vm=${LAB_VM_START[vm1]}
if ! lab_wait_event vm1 marker "$deadline" ev; then
  case "$ev" in
    *kvmfail*) fail "KVM stopped the machine (see vm1.qemu.err); BOOT_ACCEL=tcg runs it under TCG" ;;
    *failed*) fail "the machine reported a failure before the marker (vm1.serial)" ;;
    *corrupt*) fail "the machine found a file altered before the marker (vm1.serial)" ;;
    *) fail "no marker within ${deadline}s (last event: $ev)" ;;
  esac
fi
read -r _ _ t_marker token <<<"$ev"
[ "$token" = "$LAB_TOKEN" ] || fail "marker token '$token', expected '$LAB_TOKEN': the chain of checks arrived altered"
# The machine may print the marker before the server has heard its last
# ACK: iPXE on UEFI's network interface was seen to let that ACK out only
# after it had run the 40,000 lines it loaded (stage2.ipxe "sent" in 6.75 s
# where other boots took 0.2-0.8 s). The machine runs on until the server's
# log shows the last file sent; the checks below say what is missing if it
# never does.
case "$case_" in
  grub_uefi) last=/grub/blob.bin ;;
  grub_bios) last=/grub/$LAB_TOKEN.ipxe ;;
  *) last=stage2.ipxe ;;
esac
lab_wait_log "Sent \"$last\" to " 20 || true
lab_stop_vm vm1
lab_stop_server

# The server's own account of the boot: every file the firmware read was
# sent whole.
log=$LAB_DIR/server.err
[ "$server" = window ] && log=$LAB_DIR/server.out
if [ -n "$grub" ]; then
  summary=$(grub_check_log "$log" "$grub") || fail "GRUB's boot, as the server logged it, went wrong (above)"
  read -r files bytes <<<"$summary"
  # GRUB's own part: from its banner to the marker.
  t_grub=$(awk '/Welcome to GRUB!/ { print $1; exit }' "$LAB_DIR/vm1.serial")
  awk -v a="$t_start" -v b="$t_marker" -v c="$t_vm" -v g="$t_grub" -v f="$files" -v s="$bytes" -v acc="$LAB_ACCEL" -v n="$case_" \
    'BEGIN { printf "PASS: boot_%s (%s): marker %.1f s after the machine started, %.1f s after GRUB started, %.1f s in all; %d files, %d bytes\n", n, acc, b - c, b - g, b - a, f, s }'
  exit 0
fi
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

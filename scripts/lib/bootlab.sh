# bootlab.sh: a closed network for booting QEMU virtual machines over TFTP,
# sourced by tests/boot/boot_test.sh and bench/boot_storm.sh.
#
# A network namespace made here holds a bridge (10.77.0.1/24), one tap per
# virtual machine, a DHCP-only dnsmasq (--port=0: no DNS, no TFTP) and the
# TFTP server under test on 10.77.0.1:69; nothing leaves it. The machines
# boot these ways:
#   bios  SeaBIOS runs Debian's iPXE option ROM (ipxe-qemu), whose DHCP names
#         boot.ipxe; the script chains stage2.ipxe.
#   uefi  OVMF's own network stack (the NIC's option ROM is left out) gets
#         snponly.efi from DHCP, probes its size (tsize) and reads it; that
#         iPXE asks DHCP again, as iPXE (option 175), and gets boot.ipxe.
#   uboot Debian's U-Boot for QEMU x86_64 (u-boot.rom) on an e1000; its
#         serial console is typed at (lab_uboot_run): dhcp, then tftpboot of
#         a random file and crc32 of what it loaded.
#   GRUB  grublab.sh puts GRUB's network images in the share and points
#         LAB_BOOT_EFI or LAB_BOOT_IPXE (the files DHCP names) at them.
# stage2.ipxe is a few megabytes of checks chained line by line: each line
# compares a variable with the token the previous line set and sets the next,
# so a lost, repeated, reordered or altered block stops the chain. Its last
# line echoes the final token on the serial console: the marker.
#
# Every process is started here and ended by its PID, the namespace and the
# lab's folder are removed by lab_cleanup, which lab_init sets as the EXIT
# trap. Functions print their failures on standard error and return non-zero.

# shellcheck source=scripts/lib/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"

# For the patterns that strip the consoles' escape sequences (lab_watch).
shopt -s extglob

LAB_NET=10.77.0
LAB_SERVER_IP=$LAB_NET.1
LAB_NS=""
LAB_DIR=""
LAB_SHARE=""
LAB_ACCEL=""
LAB_TOKEN=""
LAB_SERVER_PID=""
LAB_SERVER_KIND=""
LAB_SERVER_LOG=""
LAB_EVENTS_FD=""
LAB_PIDS=()
declare -A LAB_VM_PID LAB_VM_START LAB_VM_IN
# Side by side: machine INDEX boots from the server at LAB_VM_SERVER[INDEX]
# (an address that lab_server_address put on the bridge), set before
# lab_dhcp; unset, every machine boots from LAB_SERVER_IP.
declare -A LAB_VM_SERVER=()

# lab_missing [FIRMWARE]: prints why a boot cannot run on this machine
# (nothing when it can); FIRMWARE (bios, uefi or uboot) names the files to
# look for, all of bios's and uefi's when left out. The callers skip with
# this reason.
LAB_UBOOT_ROM=/usr/lib/u-boot/qemu-x86_64/u-boot.rom
lab_missing() {
  local f fw=${1:-}
  if [ "$(id -u)" -ne 0 ]; then echo "needs root (network namespaces, taps, port 69)"; return; fi
  for f in qemu-system-x86_64 dnsmasq ip setpriv; do
    command -v "$f" >/dev/null || { echo "$f is not installed (scripts/install-deps.sh)"; return; }
  done
  local files=(/usr/lib/ipxe/qemu/efi-virtio.rom /usr/lib/ipxe/snponly.efi /usr/share/ovmf/OVMF.fd)
  case "$fw" in
    bios) files=(/usr/lib/ipxe/qemu/efi-virtio.rom) ;;
    uefi) files=(/usr/lib/ipxe/snponly.efi /usr/share/ovmf/OVMF.fd) ;;
    uboot) files=("$LAB_UBOOT_ROM") ;;
  esac
  for f in "${files[@]}"; do
    [ -r "$f" ] || { echo "$f is missing (packages ipxe-qemu, ipxe, ovmf, u-boot-qemu)"; return; }
  done
  if ! qemu-system-x86_64 -accel help 2>/dev/null | grep -qx tcg; then
    echo "this qemu-system-x86_64 has no TCG accelerator"; return
  fi
  local probe; probe=bootprobe-$(mktemp -u XXXXXXXX)
  if ! ip netns add "$probe" 2>/dev/null; then echo "cannot make a network namespace here"; return; fi
  if ! ip -n "$probe" tuntap add tap0 mode tap 2>/dev/null; then
    ip netns del "$probe"; echo "cannot make a tap device (no /dev/net/tun?)"; return
  fi
  ip netns del "$probe"
}

# lab_contain SCRIPT ARGS...: runs the calling script again as the first
# process of a PID namespace of its own (root only; once). When that process
# ends, however it ends (a test driver's SIGKILL included), the kernel kills
# every process left in the namespace: no machine, server or dnsmasq outlives
# the script, whatever user it runs as. Only the lab's folder and the empty
# network namespace stay behind after a SIGKILL.
lab_contain() {
  if [ -n "${LAB_CONTAINED:-}" ] || [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then return 0; fi
  LAB_CONTAINED=1 exec unshare --pid --fork --kill-child=KILL "$@"
}

lab_cleanup() {
  stop_pids 5 "${LAB_PIDS[@]}"
  LAB_PIDS=()
  if [ -n "$LAB_NS" ]; then ip netns del "$LAB_NS" 2>/dev/null || true; LAB_NS=""; fi
  if [ -n "$LAB_EVENTS_FD" ]; then exec {LAB_EVENTS_FD}>&-; LAB_EVENTS_FD=""; fi
  if [ -n "$LAB_DIR" ] && [ -z "${LAB_KEEP:-}" ]; then rm -rf "$LAB_DIR"; fi
}

# lab_init: the namespace, its bridge, the share with the boot files, and
# the event pipe the serial watchers report on.
lab_init() {
  LAB_DIR=$(mktemp -d /tmp/bootlab.XXXXXX)
  trap lab_cleanup EXIT
  trap 'exit 130' INT TERM
  chmod 755 "$LAB_DIR"
  LAB_SHARE=$LAB_DIR/share
  mkdir -p "$LAB_SHARE"
  LAB_NS=bootlab-${LAB_DIR##*.}
  ip netns add "$LAB_NS"
  ip -n "$LAB_NS" link set lo up
  ip -n "$LAB_NS" link add br0 type bridge
  # No forwarding delay: a tap carries traffic as soon as it is up.
  ip -n "$LAB_NS" link set br0 type bridge forward_delay 0
  ip -n "$LAB_NS" addr add "$LAB_SERVER_IP/24" dev br0
  ip -n "$LAB_NS" addr add fd77::1/64 dev br0 nodad
  ip -n "$LAB_NS" link set br0 up
  mkfifo "$LAB_DIR/events"
  # Held open for reading and writing, so neither side's open blocks and the
  # pipe outlives every watcher.
  exec {LAB_EVENTS_FD}<>"$LAB_DIR/events"
  lab_make_share "${LAB_STAGE2_LINES:-40000}"
}

# lab_make_share LINES: boot.ipxe, stage2.ipxe (LINES chained checks, about
# 53 bytes each) and snponly.efi. Sets LAB_TOKEN to the marker's token.
lab_make_share() {
  local lines=$1
  cp /usr/lib/ipxe/snponly.efi "$LAB_SHARE/"
  cat > "$LAB_SHARE/boot.ipxe" <<'EOF'
#!ipxe
echo BOOT-STAGE2
chain tftp://${next-server}/stage2.ipxe || echo BOOT-FAILED chain ${errno}
EOF
  {
    echo '#!ipxe'
    echo 'set v start'
    od -An -v -tx4 -N $((4 * lines)) /dev/urandom | tr -s ' ' '\n' | grep . |
      awk 'BEGIN { p = "start" }
           { printf "iseq ${v} %s && set v %s || goto corrupt\n", p, $1; p = $1 }
           END { print "echo BOOT-MARKER ${v}"; print "shell"; print ":corrupt"; print "echo BOOT-CORRUPT after ${v}"
                 print p > token }' token="$LAB_DIR/token"
  } > "$LAB_SHARE/stage2.ipxe"
  LAB_TOKEN=$(cat "$LAB_DIR/token")
  chmod 644 "$LAB_SHARE"/*
}

# lab_start PIDVAR LOGBASE CMD...: runs CMD inside the namespace in the
# background; `ip netns exec` and setpriv become CMD, so $! is CMD's PID.
# CMD gets SIGKILL if this shell dies without its cleanup (a SIGKILL from a
# test driver's time-out) and keeps its user (see lab_contain for the rest).
LAB_IN_NS=(setpriv --pdeathsig KILL)
lab_start() {
  local _lab_start_var=$1 _lab_start_base=$2; shift 2
  start_bg "$_lab_start_var" "$_lab_start_base.out" "$_lab_start_base.err" ip netns exec "$LAB_NS" "${LAB_IN_NS[@]}" "$@"
  LAB_PIDS+=("${!_lab_start_var}")
}

# lab_vm_ip INDEX: the address DHCP gives machine INDEX (1-99).
lab_vm_ip() { echo "$LAB_NET.$((100 + $1))"; }

# The files DHCP names: to iPXE (the BIOS machines' option ROM, and the
# snponly.efi that UEFI machines load) and to UEFI firmware.
LAB_BOOT_IPXE=boot.ipxe
LAB_BOOT_EFI=snponly.efi
lab_dhcp() {
  local pid i a tag="" boot=() hosts=() servers=("$LAB_SERVER_IP") side=${#LAB_VM_SERVER[@]}
  # Side by side, each machine carries the tag of its server (srv and the
  # address's last number) and each server's lines ask for that tag, so no
  # two lines match one machine, whatever order dnsmasq tries them in.
  [ "$side" -eq 0 ] || mapfile -t servers < <(printf '%s\n' "$LAB_SERVER_IP" "${LAB_VM_SERVER[@]}" | sort -u)
  # Fixed addresses, so a machine's datagrams can be told apart on the wire.
  for i in $(seq 99); do
    a=${LAB_VM_SERVER[$i]:-$LAB_SERVER_IP}
    [ "$side" -eq 0 ] || tag="set:srv${a##*.},"
    hosts+=("--dhcp-host=$(printf '52:54:00:77:00:%02x' "$i"),$tag$(lab_vm_ip "$i")")
  done
  # iPXE says who it is with option 175; OVMF with client architecture 7
  # (or 9) in option 93. Next-server is the TFTP server's address. iPXE
  # configures IPv6 alongside IPv4 and waits about 15 s for a router
  # advertisement that never comes unless one is sent: dnsmasq sends it.
  # --user=root: a change of user would clear the parent-death signal.
  # (lab_contain covers it too.)
  for a in "${servers[@]}"; do
    [ "$side" -eq 0 ] || tag="tag:srv${a##*.},"
    boot+=(--dhcp-boot="${tag}tag:ipxe,$LAB_BOOT_IPXE,,$a"
           --dhcp-boot="${tag}tag:!ipxe,tag:efi64,$LAB_BOOT_EFI,,$a"
           --dhcp-boot="${tag}tag:!ipxe,tag:!efi64,$LAB_BOOT_IPXE,,$a")
  done
  lab_start pid "$LAB_DIR/dnsmasq" dnsmasq -k -C /dev/null --user=root --port=0 --interface=br0 --bind-interfaces \
    --dhcp-range=$LAB_NET.100,$LAB_NET.199,1h --enable-ra --dhcp-range=::,constructor:br0,ra-only \
    --dhcp-leasefile="$LAB_DIR/leases" \
    --pid-file="$LAB_DIR/dnsmasq.pid" --log-facility="$LAB_DIR/dnsmasq.log" --log-dhcp \
    --dhcp-match=set:ipxe,175 --dhcp-match=set:efi64,option:client-arch,7 \
    --dhcp-match=set:efi64,option:client-arch,9 "${boot[@]}" "${hosts[@]}"
  wait_udp_port 67 "$pid" 10 "$LAB_NS" || { echo "dnsmasq did not start: $(head -c 400 "$LAB_DIR/dnsmasq.err")" >&2; return 1; }
}

# lab_server_address ADDRESS: one more address on the bridge, for a server
# side by side with the first (lab_server's ADDRESS).
lab_server_address() { ip -n "$LAB_NS" addr add "$1/24" dev br0; }

# lab_server KIND [BINARY] [ADDRESS]: starts the TFTP server on
# ADDRESS:69 (LAB_SERVER_IP, 10.77.0.1, by default; another address from
# lab_server_address for a server side by side).
#   ours     BINARY is bench/tftp_host (the engine with the program's handlers)
#   window   BINARY is tests/boot/window_host (the program's window)
#   tftpd-hpa, atftpd (BINARY: the atftpd executable)
#   dnsmasq   a second dnsmasq, TFTP only (the lab's DHCP one serves none)
# The peers stay root, as dnsmasq does (see lab_dhcp); the namespace is the
# fence.
lab_server() {
  local kind=$1 bin=${2:-} addr=${3:-$LAB_SERVER_IP} base=$LAB_DIR/server
  [ "$addr" = "$LAB_SERVER_IP" ] || base=$LAB_DIR/server-$addr
  LAB_SERVER_KIND=$kind
  LAB_SERVER_LOG=$base
  case "$kind" in
    ours) lab_start LAB_SERVER_PID "$base" "$bin" --dir "$LAB_SHARE" --port 69 --bind "$addr" --verbose ;;
    window)
      # Its standard input is a pipe this shell holds open: closing it makes
      # the window print its log and exit (lab_stop_server).
      mkfifo "$LAB_DIR/window.in"
      ip netns exec "$LAB_NS" "${LAB_IN_NS[@]}" env QT_QPA_PLATFORM=offscreen "$bin" --port 69 --dir "$LAB_SHARE" \
        <"$LAB_DIR/window.in" >"$base.out" 2>"$base.err" &
      LAB_SERVER_PID=$!
      LAB_PIDS+=("$LAB_SERVER_PID")
      exec {LAB_WINDOW_FD}>"$LAB_DIR/window.in" ;;
    tftpd-hpa) lab_start LAB_SERVER_PID "$base" in.tftpd -L -s "$LAB_SHARE" -a "$addr:69" -u root ;;
    atftpd)
      lab_start LAB_SERVER_PID "$base" "$bin" --daemon --no-fork --port 69 --bind-address "$addr" \
        --user root --group root --logfile /dev/null "$LAB_SHARE" ;;
    dnsmasq)
      # --port=0: no DNS; no --dhcp-range: no DHCP (lab_dhcp's instance has it).
      lab_start LAB_SERVER_PID "$base" dnsmasq -k -C /dev/null --user=root --port=0 --enable-tftp \
        --tftp-root="$LAB_SHARE" --listen-address="$addr" --bind-interfaces \
        --pid-file="$base.pid" --log-facility="$base.log" ;;
    *) echo "lab_server: unknown server $kind" >&2; return 2 ;;
  esac
  if [ "$addr" = "$LAB_SERVER_IP" ]; then
    wait_udp_port 69 "$LAB_SERVER_PID" 10 "$LAB_NS" || {
      echo "$kind did not start: $(head -c 400 "$base.err")" >&2; return 1; }
  else
    # Port 69 is bound already, on the first server's address.
    local end=$(( $(now_us) + 10000000 ))
    until ip netns exec "$LAB_NS" ss -Hluna "sport = :69" 2>/dev/null | grep -qF " $addr:69 "; do
      if ! kill -0 "$LAB_SERVER_PID" 2>/dev/null || [ "$(now_us)" -ge "$end" ]; then
        echo "$kind did not start on $addr: $(head -c 400 "$base.err")" >&2; return 1
      fi
      sleep 0.05
    done
  fi
}

# lab_wait_log TEXT SECS: until the server's log (either stream; the window
# prints its log as it goes) has a line with TEXT; false after SECS.
lab_wait_log() { wait_text "$2" "$1" "$LAB_SERVER_LOG.out" "$LAB_SERVER_LOG.err"; }

# lab_stop_server: stops the server and waits for it; the window prints the
# rest of its log on the way out (into $LAB_SERVER_LOG.out).
lab_stop_server() {
  local p=$LAB_SERVER_PID
  [ -n "$p" ] || return 0
  if [ "$LAB_SERVER_KIND" = window ] && [ -n "${LAB_WINDOW_FD:-}" ]; then
    exec {LAB_WINDOW_FD}>&-
    LAB_WINDOW_FD=""
  else
    kill -TERM "$p" 2>/dev/null || true
  fi
  reap_pid 10 "$p"
  LAB_SERVER_PID=""
}

# lab_accel: kvm where /dev/kvm opens and is backed by hardware
# virtualisation (kvm_intel or kvm_amd), tcg otherwise; BOOT_ACCEL=kvm|tcg
# forces one. A /dev/kvm of another kind (kvm_pvm, made for nested guests
# without hardware support) emulates real mode so slowly that the option ROM
# takes half a minute to start and then stops the machine ("KVM internal
# error ... emulation failure").
lab_accel() {
  if [ -n "${BOOT_ACCEL:-}" ]; then LAB_ACCEL=$BOOT_ACCEL; return 0; fi
  LAB_ACCEL=tcg
  local kfd
  if [ ! -c /dev/kvm ] || ! { exec {kfd}<>/dev/kvm; } 2>/dev/null; then
    log "no usable /dev/kvm: TCG"
    return 0
  fi
  exec {kfd}>&-
  if [ -d /sys/module/kvm_intel ] || [ -d /sys/module/kvm_amd ]; then
    LAB_ACCEL=kvm
  else
    log "/dev/kvm has no hardware virtualisation behind it ($(ls /sys/module | grep '^kvm_' | tr '\n' ' ')): TCG"
  fi
}

# lab_watch NAME: reads a machine's serial console on standard input, keeps
# it with a time stamp on each line in $LAB_DIR/NAME.serial, and reports on
# the event pipe: "NAME dhcp T", "NAME tftp T" (the first TFTP read),
# "NAME marker T TOKEN", "NAME corrupt T", "NAME failed T" and, when the
# console closes, "NAME exit T".
lab_watch() {
  local name=$1 line token seen_dhcp="" seen_tftp="" seen_grub=""
  local out=$LAB_DIR/$name.serial
  while IFS= read -r line; do
    line=${line//$'\r'/}
    printf '%s %s\n' "$EPOCHREALTIME" "$line" >> "$out"
    # Matched without the escape sequences (colours, cursor moves), which
    # SeaBIOS's copy of the screen puts anywhere, even inside a word.
    line=${line//$'\e['*([0-9;?=])[A-Za-z]/}
    case "$line" in
      *"Configuring (net0"*|*"Station IP address"*)
        if [ -z "$seen_dhcp" ]; then seen_dhcp=1; echo "$name dhcp $EPOCHREALTIME" >&"$LAB_EVENTS_FD"; fi ;;
    esac
    case "$line" in
      *"Downloading NBP file"*|*"tftp://"*)
        if [ -z "$seen_tftp" ]; then seen_tftp=1; echo "$name tftp $EPOCHREALTIME" >&"$LAB_EVENTS_FD"; fi ;;
    esac
    case "$line" in
      *"Welcome to GRUB!"*) seen_grub=1 ;;
    esac
    case "$line" in
      *"BOOT-MARKER "*)
        # The token is one word: GRUB draws its menu right after it, on the
        # same line.
        token=${line##*BOOT-MARKER }
        echo "$name marker $EPOCHREALTIME ${token%% *}" >&"$LAB_EVENTS_FD" ;;
      *"BOOT-CORRUPT"*) echo "$name corrupt $EPOCHREALTIME" >&"$LAB_EVENTS_FD" ;;
      *"BOOT-FAILED"*) echo "$name failed $EPOCHREALTIME" >&"$LAB_EVENTS_FD" ;;
      # A GRUB that cannot load a module or its configuration says why and
      # stops at its rescue prompt, which ends no line.
      *"error: "*) if [ -n "$seen_grub" ]; then echo "$name failed $EPOCHREALTIME" >&"$LAB_EVENTS_FD"; fi ;;
    esac
  done
  echo "$name exit $EPOCHREALTIME" >&"$LAB_EVENTS_FD"
}

# lab_watch_err NAME: keeps QEMU's standard error in $LAB_DIR/NAME.qemu.err
# and reports "NAME kvmfail T" when KVM stops the machine (QEMU then pauses
# it rather than exiting).
lab_watch_err() {
  local name=$1 line
  while IFS= read -r line; do
    printf '%s\n' "$line" >> "$LAB_DIR/$name.qemu.err"
    case "$line" in
      *"KVM internal error"*) echo "$name kvmfail $EPOCHREALTIME" >&"$LAB_EVENTS_FD" ;;
    esac
  done
}

# lab_watch_uboot NAME: lab_watch for U-Boot's console, read a character at
# a time, since its prompt ("=> ") and its autoboot countdown end no line.
# Keeps the lines in $LAB_DIR/NAME.serial as lab_watch does and reports
# "NAME autoboot T" (the countdown began), "NAME prompt T" (each prompt),
# "NAME dhcp T", "NAME tftp T", "NAME failed T" (a TFTP error, or a command
# U-Boot does not know), "NAME end T" (the line UBOOT-END that
# lab_uboot_run's last command echoes) and "NAME exit T".
lab_watch_uboot() {
  local name=$1 line="" c seen_autoboot=""
  local out=$LAB_DIR/$name.serial
  while IFS= read -r -N 1 c; do
    case "$c" in
      $'\r') continue ;;
      $'\n') ;;
      *)
        line+=$c
        if [ "$line" = "=> " ]; then
          echo "$name prompt $EPOCHREALTIME" >&"$LAB_EVENTS_FD"
        elif [ -z "$seen_autoboot" ] && [ "$c" = " " ] && [[ "$line" == "Hit any key to stop autoboot:"* ]]; then
          seen_autoboot=1
          echo "$name autoboot $EPOCHREALTIME" >&"$LAB_EVENTS_FD"
        fi
        continue ;;
    esac
    printf '%s %s\n' "$EPOCHREALTIME" "$line" >> "$out"
    case "$line" in
      "DHCP client bound to address"*) echo "$name dhcp $EPOCHREALTIME" >&"$LAB_EVENTS_FD" ;;
      "TFTP from server"*) echo "$name tftp $EPOCHREALTIME" >&"$LAB_EVENTS_FD" ;;
      "UBOOT-END") echo "$name end $EPOCHREALTIME" >&"$LAB_EVENTS_FD" ;;
      *"TFTP error"*|"Unknown command"*) echo "$name failed $EPOCHREALTIME" >&"$LAB_EVENTS_FD" ;;
    esac
    line=""
  done
  [ -z "$line" ] || printf '%s %s\n' "$EPOCHREALTIME" "$line" >> "$out"
  echo "$name exit $EPOCHREALTIME" >&"$LAB_EVENTS_FD"
}

# lab_vm NAME FIRMWARE INDEX: a tap on the bridge and a machine on it,
# started in the background. INDEX (1-99) makes its MAC address. A U-Boot
# machine's serial input is a pipe this shell holds (lab_uboot_send).
lab_vm() {
  local name=$1 fw=$2 idx=$3 tap=tap$3
  ip -n "$LAB_NS" tuntap add "$tap" mode tap
  ip -n "$LAB_NS" link set "$tap" master br0
  ip -n "$LAB_NS" link set "$tap" up
  local mac; mac=$(printf '52:54:00:77:00:%02x' "$idx")
  local args=(-machine pc,graphics=off -m 256 -nodefaults -display none -no-reboot -serial stdio
              -netdev "tap,id=n0,ifname=$tap,script=no,downscript=no")
  if [ "$LAB_ACCEL" = kvm ]; then args+=(-accel kvm -cpu host); else args+=(-accel tcg); fi
  case "$fw" in
    # graphics=off makes SeaBIOS copy the option ROM's screen to the serial port.
    bios) args+=(-device "virtio-net-pci,netdev=n0,mac=$mac,bootindex=1") ;;
    # No option ROM: OVMF's VirtioNetDxe and its PXE stack do the first reads.
    uefi) args+=(-bios /usr/share/ovmf/OVMF.fd -device "virtio-net-pci,netdev=n0,mac=$mac,bootindex=1,romfile=") ;;
    # Debian's U-Boot names e1000 as its network driver for QEMU; no option
    # ROM, U-Boot drives the NIC itself.
    uboot) args+=(-bios "$LAB_UBOOT_ROM" -device "e1000,netdev=n0,mac=$mac,romfile=") ;;
    *) echo "lab_vm: unknown firmware $fw" >&2; return 2 ;;
  esac
  if [ "$fw" = uboot ]; then
    local fd
    mkfifo "$LAB_DIR/$name.in"
    # Read and write, so the open does not wait for QEMU.
    exec {fd}<>"$LAB_DIR/$name.in"
    LAB_VM_IN[$name]=$fd
    ip netns exec "$LAB_NS" "${LAB_IN_NS[@]}" qemu-system-x86_64 "${args[@]}" <&"$fd" 2> >(lab_watch_err "$name") \
      > >(lab_watch_uboot "$name") &
  else
    ip netns exec "$LAB_NS" "${LAB_IN_NS[@]}" qemu-system-x86_64 "${args[@]}" </dev/null 2> >(lab_watch_err "$name") \
      > >(lab_watch "$name") &
  fi
  LAB_VM_PID[$name]=$!
  LAB_PIDS+=("$!")
  LAB_VM_START[$name]=$EPOCHREALTIME
}

lab_stop_vm() {
  local p=${LAB_VM_PID[$1]:-}
  [ -n "$p" ] || return 0
  stop_pids 5 "$p"
  unset "LAB_VM_PID[$1]"
  local fd=${LAB_VM_IN[$1]:-}
  if [ -n "$fd" ]; then exec {fd}>&-; unset "LAB_VM_IN[$1]"; fi
}

# lab_next_event SECS VAR: the next event line into VAR; false after SECS.
lab_next_event() {
  local secs=$1
  IFS= read -r -t "$secs" "$2" <&"$LAB_EVENTS_FD"
}

# lab_wait_event NAME KIND SECS VAR: waits for NAME's event KIND; false (VAR
# holds the last event of NAME, or "timeout") when NAME's console ended or
# reported a failure first, or SECS passed. Other machines' events are kept
# in $LAB_DIR/events.log.
lab_wait_event() {
  local name=$1 kind=$2 secs=$3 var=$4 line end left ename ekind rest
  end=$(( ${EPOCHREALTIME/./} + secs * 1000000 ))
  while :; do
    left=$(( end - ${EPOCHREALTIME/./} ))
    if [ "$left" -le 0 ] || ! lab_next_event "$((left / 1000000)).$(printf '%06d' $((left % 1000000)))" line; then
      printf -v "$var" timeout
      return 1
    fi
    echo "$line" >> "$LAB_DIR/events.log"
    read -r ename ekind rest <<<"$line"
    [ "$ename" = "$name" ] || continue
    printf -v "$var" '%s' "$line"
    if [ "$ekind" = "$kind" ]; then return 0; fi
    case "$ekind" in exit|corrupt|failed|kvmfail) return 1 ;; esac
  done
}

# lab_uboot_send NAME TEXT: types TEXT and Enter on U-Boot's console.
lab_uboot_send() { printf '%s\r' "$2" >&"${LAB_VM_IN[$1]}"; }

# lab_uboot_run NAME FILE SECS: stops U-Boot's autoboot, then types one
# command at each prompt: no DHCP autoload, blksize 1468 and windowsize 8
# ($LAB_UBOOT_BLKSIZE, $LAB_UBOOT_WINDOW), U-Boot's timeout and the
# timeouts it allows a transfer where $LAB_UBOOT_TIMEOUT_MS and
# $LAB_UBOOT_TIMEOUT_COUNT say (U-Boot's own 5000 ms and 10 otherwise),
# dhcp, tftpboot of FILE from the server, crc32 of the loaded bytes, and
# echo UBOOT-END. A command is typed
# only at its prompt: U-Boot's network loop reads the console for Ctrl-C and
# drops whatever else was typed ahead. False (VAR LAB_UBOOT_EVENT says why)
# when SECS pass first or the console reports a failure. The outcome is read
# from the serial log by lab_uboot_result.
LAB_UBOOT_EVENT=""
lab_uboot_run() {
  local name=$1 file=$2 secs=$3 ev end left cmd
  end=$(( ${EPOCHREALTIME/./} + secs * 1000000 ))
  # Whole seconds left before the deadline, at least one.
  left_secs() { left=$(( (end - ${EPOCHREALTIME/./}) / 1000000 )); [ "$left" -gt 0 ] || left=1; }
  left_secs
  lab_wait_event "$name" autoboot "$left" ev || { LAB_UBOOT_EVENT="no autoboot countdown ($ev)"; return 1; }
  # Any key stops the countdown; U-Boot reads and drops it.
  printf ' ' >&"${LAB_VM_IN[$name]}"
  local cmds=("setenv autoload no" "setenv tftpblocksize ${LAB_UBOOT_BLKSIZE:-1468}"
              "setenv tftpwindowsize ${LAB_UBOOT_WINDOW:-8}")
  [ -z "${LAB_UBOOT_TIMEOUT_MS:-}" ] || cmds+=("setenv tftptimeout $LAB_UBOOT_TIMEOUT_MS")
  [ -z "${LAB_UBOOT_TIMEOUT_COUNT:-}" ] || cmds+=("setenv tftptimeoutcountmax $LAB_UBOOT_TIMEOUT_COUNT")
  cmds+=(dhcp "tftpboot ${LAB_UBOOT_ADDR:-0x2000000} $LAB_SERVER_IP:$file"
         "crc32 ${LAB_UBOOT_ADDR:-0x2000000} \${filesize}" "echo UBOOT-END")
  for cmd in "${cmds[@]}"; do
    left_secs
    lab_wait_event "$name" prompt "$left" ev || { LAB_UBOOT_EVENT="no prompt for '$cmd' ($ev)"; return 1; }
    lab_uboot_send "$name" "$cmd"
  done
  left_secs
  lab_wait_event "$name" end "$left" ev || { LAB_UBOOT_EVENT="the commands did not finish ($ev)"; return 1; }
  LAB_UBOOT_EVENT=$ev
}

# lab_uboot_result NAME: "BYTES CRC TIMEOUTS RESTARTS" from the serial log:
# the size tftpboot reported ("Bytes transferred = N"), the crc32 command's
# checksum of the loaded bytes, the timeouts U-Boot marked ("T") while
# loading, and how often it gave up and started the transfer again ("Retry
# count exceeded"). A field U-Boot did not print is "-".
lab_uboot_result() {
  awk '
    { sub(/^[0-9.]+ /, "") }
    /^Bytes transferred = / { bytes = $4 }
    tolower($0) ~ /^crc32 for .*==> / { crc = $NF }
    /Retry count exceeded/ { restarts++ }
    # The progress of a load follows "Loading: " up to "done": "#" marks
    # and a "T " for each timeout, over one or more lines, among other words.
    /^Loading: / { loading = 1 }
    loading { for (i = 1; i <= NF; i++) if ($i ~ /^[#*T]+$/) t += gsub(/T/, "", $i) }
    /^done$/ { loading = 0 }
    END { printf "%s %s %d %d\n", bytes == "" ? "-" : bytes, crc == "" ? "-" : crc, t, restarts }
  ' "$LAB_DIR/$1.serial"
}

# lab_crc32 FILE: the CRC-32 of FILE (as U-Boot's crc32 prints it: 8 hex
# digits), from gzip's trailer.
lab_crc32() {
  gzip -c -1 "$1" | tail -c 8 | od -An -tx4 -N4 | tr -d ' \n'
}

# lab_loss PERMILLE: drops PERMILLE in 1000 of the TFTP datagrams each way
# (DHCP is spared) with nftables' random number generator, and counts the
# datagrams that pass. Needs the kernel's nf_tables with numgen. The rules
# sit on the bridge, between the server's stack and the machines' taps, not
# on the server's IP hooks: a server that sends with UDP segmentation
# offload hands IP a window of blocks as one packet, split only on its way
# into the bridge, and each datagram must take its own chance.
lab_loss() {
  local n=$1
  command -v nft >/dev/null || { echo "nft is not installed (package nftables)" >&2; return 1; }
  ip netns exec "$LAB_NS" nft -f - <<EOF || { echo "this kernel's nftables refused the loss rules (numgen?)" >&2; return 1; }
table bridge bootlab {
  counter to_server {}
  counter from_server {}
  counter dropped_to_server {}
  counter dropped_from_server {}
  chain input {
    type filter hook input priority 0; policy accept;
    udp dport { 67, 68 } accept
    meta l4proto udp numgen random mod 1000 < $n counter name dropped_to_server drop
    meta l4proto udp counter name to_server
  }
  chain output {
    type filter hook output priority 0; policy accept;
    udp sport { 67, 68 } accept
    meta l4proto udp numgen random mod 1000 < $n counter name dropped_from_server drop
    meta l4proto udp counter name from_server
  }
}
EOF
}

# lab_counters: "to_server=N from_server=N dropped_to_server=N
# dropped_from_server=N" (datagrams) from the loss rules.
lab_counters() {
  local c out=""
  for c in to_server from_server dropped_to_server dropped_from_server; do
    out+="$c=$(ip netns exec "$LAB_NS" nft list counter bridge bootlab "$c" 2>/dev/null |
      sed -n 's/.*packets \([0-9]*\).*/\1/p') "
  done
  echo "${out% }"
}

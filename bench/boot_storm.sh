#!/usr/bin/env bash
# A boot storm: N virtual machines (8 by default) power on at once and boot
# over TFTP from one server, inside a closed network namespace (the lab of
# scripts/lib/bootlab.sh: bridge, taps, DHCP-only dnsmasq). Each server in
# turn, each round on a fresh lab and a freshly started server.
#
#   bench/boot_storm.sh [--vms N] [--runs R] [--servers "ours tftpd-hpa atftpd dnsmasq"]
#                       [--firmware bios|uefi|mixed|uboot] [--loss PERMILLE] [--no-install]
#                       [--tag TAG] [--skip "SERVER:LOSS ..."]
#                       [--uboot-timeout MS] [--uboot-timeouts N]
#                       [--ours-args "ARGS"] [--captures DIR] [--side-by-side]
#
# --loss drops PERMILLE in 1000 of the TFTP datagrams each way (nftables'
# numgen, inside the namespace; DHCP is spared): --loss 5 is 0.5 % each way.
# Per machine: time from power-on to the marker, time in TFTP (on the wire,
# from its first request to its last datagram, from a capture on the bridge),
# the part of it the server served (its transfers, request to last datagram;
# bench/boot_transfers.py) and whether the marker's token was right. Per
# round: all booted or not, datagrams each way (nftables counters: passed and dropped), the DATA the
# server sent and resent (and of those resent, how many in windowed
# transfers), and the CPU time our server used.
#
# --ours-args passes engine tuning to tftp_host (--spin-us 0, --workers N,
# ...): the report's command names it. --captures DIR keeps each round's
# capture on the bridge as DIR/SERVER-runN.pcap (the lab's folder goes at
# the end of its round), to read the resends per transfer.
#
# --side-by-side: the servers serve one storm together, each on an address
# of its own on the bridge (10.77.0.1, .2, ...), DHCP sending the machines
# to them a BIOS and a UEFI machine at a time, in turn; each run starts the
# turn one server later. Every server then meets the same load on the host,
# which moves the times of rounds taken one after another more than the
# servers do. The datagrams counted on the bridge are then the round's, all
# servers together; the capture is DIR/side-runN.pcap.
#
# Appends the run to bench/results/boot_storm.md (a dated section) and its
# rows to bench/results/boot_storm.tsv (tagged with date, commit, firmware,
# machines and loss).
# Runs as root. Called by bench/run.sh --scenarios boot.
#
# --firmware uboot: one U-Boot machine at a time (scripts/lib/bootlab.sh,
# lab_uboot_run) fetches a 2 MiB random file with tftpboot at blksize 1468
# and windowsize 8 (U-Boot's tftpblocksize, tftpwindowsize). --loss takes a
# list here ("0 5 50" by default: 0 %, 0.5 % and 5 % each way); each run
# goes through every loss and every server in turn, so the servers'
# rounds interleave. Per round: the loaded size and crc32 right or not,
# time in TFTP (the machine's first TFTP datagram to its last, on the
# bridge), U-Boot's timeouts ("T" marks) and restarts, and the datagrams
# the server sent (nftables: passed and dropped). U-Boot's timeout is
# --uboot-timeout MS (1000, its least; it asks the server for the same
# with the timeout option) and it may time out --uboot-timeouts N times
# (1000) before it gives up: with its own 5000 ms and 10 a transfer, a
# lock-step transfer with 0.5 % loss each way seldom ends. --skip leaves
# out a server at a loss ("tftpd-hpa:50": lock-step at 5 % loss takes
# minutes a round). Appends the run to bench/results/uboot.md and its rows to
# bench/results/uboot.tsv (tagged with date, commit and TAG).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$HERE")
RESULTS=${BENCH_RESULTS_DIR:-$HERE/results}
BUILD=${BENCH_BUILD_DIR:-$ROOT/build-bench}
PEERS=$HERE/work-boot

VMS=8
RUNS=3
SERVERS="ours tftpd-hpa atftpd"
FIRMWARE=bios
LOSS=0
INSTALL=1
TAG=""
SKIP=""
UBOOT_TIMEOUT=1000
UBOOT_TIMEOUTS=1000
LOSS_SET=0
OURS_ARGS=""
CAPTURES=""
SIDE=0
DEADLINE=${BOOT_DEADLINE:-300}
while [ $# -gt 0 ]; do
  case "$1" in
    --vms) VMS=$2; shift ;;
    --runs) RUNS=$2; shift ;;
    --servers) SERVERS=$2; shift ;;
    --firmware) FIRMWARE=$2; shift ;;
    --loss) LOSS=$2; LOSS_SET=1; shift ;;
    --tag) TAG=$2; shift ;;
    --skip) SKIP=$2; shift ;;
    --uboot-timeout) UBOOT_TIMEOUT=$2; shift ;;
    --uboot-timeouts) UBOOT_TIMEOUTS=$2; shift ;;
    --ours-args) OURS_ARGS=$2; shift ;;
    --captures) CAPTURES=$2; shift ;;
    --side-by-side) SIDE=1 ;;
    --no-install) INSTALL=0 ;;
    -h|--help) sed -n '2,30p' "$0"; exit 0 ;;
    *) echo "boot_storm.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
case "$FIRMWARE" in bios|uefi|mixed|uboot) ;; *) echo "boot_storm.sh: --firmware bios, uefi, mixed or uboot" >&2; exit 2 ;; esac
if [ "$VMS" -lt 1 ] || [ "$VMS" -gt 98 ]; then echo "boot_storm.sh: --vms 1 to 98" >&2; exit 2; fi
if [ "$FIRMWARE" = uboot ]; then
  # Its console is typed at, one machine at a time.
  VMS=1
  [ "$LOSS_SET" -eq 1 ] || LOSS="0 5 50"
  # A round that has not loaded in two minutes counts as failed.
  DEADLINE=${BOOT_DEADLINE:-120}
fi
for l in $LOSS; do
  if ! [[ "$l" =~ ^[0-9]+$ ]] || [ "$l" -ge 1000 ]; then echo "boot_storm.sh: --loss 0 to 999 (per mille)" >&2; exit 2; fi
done
if [ "$FIRMWARE" != uboot ] && [ "$(wc -w <<<"$LOSS")" -ne 1 ]; then
  echo "boot_storm.sh: one --loss for bios and uefi" >&2; exit 2
fi
if [ "$SIDE" -eq 1 ] && { [ "$FIRMWARE" = uboot ] || [ "$(wc -w <<<"$SERVERS")" -gt 4 ]; }; then
  echo "boot_storm.sh: --side-by-side takes 1 to 4 servers, not with --firmware uboot" >&2; exit 2
fi
if [ "$(id -u)" -ne 0 ]; then echo "boot_storm.sh: run as root (namespaces, taps, port 69)" >&2; exit 1; fi

# shellcheck source=scripts/lib/bootlab.sh
source "$ROOT/scripts/lib/bootlab.sh"
# shellcheck source=bench/packages.sh
source "$HERE/packages.sh"

# ---------------------------------------------------------------- packages
# The boot packages come with scripts/install-deps.sh; the peers, nftables
# and tcpdump are for the benchmark only. atftpd conflicts with tftpd-hpa in
# Debian, so it is unpacked, not installed (as bench/run.sh does).
install_bench() {
  bench_install log qemu-system-x86 ipxe-qemu ovmf ipxe u-boot-qemu dnsmasq-base iproute2 nftables tcpdump tftpd-hpa \
    libwrap0 libpcre2-8-0 cmake ninja-build g++ libasio-dev
}
if [ "$INSTALL" -eq 1 ]; then install_bench; fi
reason=$(lab_missing "$FIRMWARE")
if [ -n "$reason" ]; then echo "boot_storm.sh: cannot boot machines here: $reason" >&2; exit 1; fi
for tool in nft tcpdump; do
  command -v "$tool" >/dev/null || { echo "boot_storm.sh: $tool is missing (run without --no-install)" >&2; exit 1; }
done
ATFTPD=""
if [[ " $SERVERS " == *" atftpd "* ]]; then
  bench_unpack_atftpd "$PEERS"
  ATFTPD=$PEERS/peers/usr/sbin/atftpd
fi

log "building the engine host (Release) in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTFTP_BUILD_GUI=OFF -DTFTP_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target tftp_host >/dev/null

# ---------------------------------------------------------------- rounds
WORK=$(mktemp -d /tmp/bootstorm.XXXXXX)
ROWS=$WORK/rows.tsv
ROUNDS=$WORK/rounds.tsv
finish() {
  lab_cleanup
  rm -rf "$WORK" "$PEERS"
}
printf 'server\trun\tvm\tok\tsecs_to_marker\tsecs_in_tftp\tdetail\tvm_firmware\tsecs_served\n' > "$ROWS"
printf 'server\trun\tbooted\tvms\tsecs_all\tto_server\tfrom_server\tdropped_to_server\tdropped_from_server\taccel\tdata_sent\tdata_resent\tdata_resent_windowed\tserver_cpu_s\n' > "$ROUNDS"
# Our engine, with the tuning --ours-args asks for.
OURS=$BUILD/bench/tftp_host
if [ -n "$OURS_ARGS" ]; then
  OURS=$WORK/tftp_host
  printf '#!/bin/sh\nexec %q %s "$@"\n' "$BUILD/bench/tftp_host" "$OURS_ARGS" > "$OURS"
  chmod +x "$OURS"
fi
[ -z "$CAPTURES" ] || mkdir -p "$CAPTURES"

# tftp_span CAPTURE IP: seconds from IP's first TFTP datagram to the last one
# to or from it in the capture (DHCP left out).
tftp_span() {
  tcpdump -tt -n -r "$1" "udp and host $2 and not port 67 and not port 68" 2>/dev/null |
    awk 'NR == 1 { a = $1 } { b = $1 } END { if (NR) printf "%.3f", b - a; else print "" }'
}

# data_resent CAPTURE ADDRESS: "SENT RESENT WINDOWED", the DATA datagrams
# the server at ADDRESS sent, how many of them repeated a block already sent on the same transfer
# (its TID pair), and how many of those were in a windowed transfer (one in
# which a new block ever followed another with no datagram from the client
# between), from the capture on the bridge (bench/boot_transfers.py).
data_resent() {
  python3 "$HERE/boot_transfers.py" --resent --server "$2" "$1"
}

# server_cpu PID: CPU seconds the server has used, user and system, its
# waited-for children's included. Ours only: tftpd-hpa serves each request
# in a child it leaves to the kernel to reap, whose time no parent counts.
server_cpu() {
  awk -v tck="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13 + $14 + $15) / tck }' "/proc/$1/stat" 2>/dev/null || echo ""
}

# The firmware of machine I: mixed alternates BIOS (odd) and UEFI (even).
vm_firmware() {
  if [ "$FIRMWARE" = mixed ]; then
    if [ $(($1 % 2)) -eq 1 ]; then echo bios; else echo uefi; fi
  else
    echo "$FIRMWARE"
  fi
}

# server_bin SERVER: the executable lab_server takes for SERVER (none for
# tftpd-hpa, which is installed).
server_bin() {
  case "$1" in ours) echo "$OURS" ;; atftpd) echo "$ATFTPD" ;; esac
}

# lab_up LOSS: a fresh lab, DHCP in it, and LOSS per mille of the TFTP
# datagrams dropped each way.
lab_up() {
  lab_init
  trap finish EXIT
  lab_dhcp
  lab_accel
  lab_loss "$1"
}

# side_address K: the address of the K-th server (from 0) of a round side
# by side.
side_address() { echo "$LAB_NET.$(( $1 + 1 ))"; }

round() {  # round RUN SERVER...: more than one SERVER: side by side
  local run=$1 i k; shift
  local servers=("$@") n=$#
  # Side by side, the machines go to the servers a pair (a BIOS and a UEFI
  # machine) at a time, in turn, starting one server later each run: no
  # server always has the machines started first.
  LAB_VM_SERVER=()
  if [ "$n" -gt 1 ]; then
    for i in $(seq "$VMS"); do LAB_VM_SERVER[$i]=$(side_address $(( ((i - 1) / 2 + run - 1) % n ))); done
  fi
  lab_up "$LOSS"
  local pids=() addrs=() addr
  for k in "${!servers[@]}"; do
    addr=$(side_address "$k")
    [ "$k" -eq 0 ] || lab_server_address "$addr"
    lab_server "${servers[k]}" "$(server_bin "${servers[k]}")" "$addr"
    pids[k]=$LAB_SERVER_PID; addrs[k]=$addr
  done
  local cap=$LAB_DIR/wire.pcap tcpdump_pid
  lab_start tcpdump_pid "$LAB_DIR/tcpdump" tcpdump -Z root -i br0 -n -s 96 -B 8192 --immediate-mode -U -w "$cap" udp
  # tcpdump says "listening on br0" once its capture is open.
  wait_text 5 listening "$LAB_DIR/tcpdump.err" || true

  local t0=$EPOCHREALTIME
  for i in $(seq "$VMS"); do lab_vm "vm$i" "$(vm_firmware "$i")" "$i"; done
  declare -A done_at=() detail=()
  local pending=$VMS line name kind t token end left
  end=$(( ${EPOCHREALTIME/./} + DEADLINE * 1000000 ))
  while [ "$pending" -gt 0 ]; do
    left=$(( end - ${EPOCHREALTIME/./} ))
    [ "$left" -gt 0 ] || break
    lab_next_event "$((left / 1000000)).$(printf '%06d' $((left % 1000000)))" line || break
    read -r name kind t token <<<"$line"
    [ -z "${done_at[$name]:-}" ] || continue
    case "$kind" in
      marker)
        done_at[$name]=$t
        if [ "$token" = "$LAB_TOKEN" ]; then detail[$name]=ok; else detail[$name]="wrong token $token"; fi
        pending=$((pending - 1)); lab_stop_vm "$name" ;;
      exit|corrupt|failed|kvmfail)
        done_at[$name]=$t; detail[$name]=$kind; pending=$((pending - 1)); lab_stop_vm "$name" ;;
    esac
  done
  local t_all=$EPOCHREALTIME
  for i in $(seq "$VMS"); do lab_stop_vm "vm$i"; done
  local counters; counters=$(lab_counters)
  local cpu=()
  for k in "${!servers[@]}"; do
    cpu[k]=""
    [ "${servers[k]}" != ours ] || cpu[k]=$(server_cpu "${pids[k]}")
    LAB_SERVER_PID=${pids[k]}
    lab_stop_server
  done
  stop_pids 5 "$tcpdump_pid"

  # Per machine, the part of its time in TFTP that its server served (its
  # transfers, request to last ACK), by bench/boot_transfers.py.
  local ip fw tftp served rest
  declare -A served_by=()
  for addr in "${addrs[@]}"; do
    while IFS=$'\t' read -r ip fw tftp served rest; do served_by[$ip]=$served; done \
      < <(python3 "$HERE/boot_transfers.py" --machines --server "$addr" "$cap")
  done
  local ok secs span server
  declare -A booted=()
  for i in $(seq "$VMS"); do
    name=vm$i
    server=${servers[0]}
    if [ "$n" -gt 1 ]; then
      for k in "${!servers[@]}"; do [ "${addrs[k]}" != "${LAB_VM_SERVER[$i]}" ] || server=${servers[k]}; done
    fi
    ok=0; secs=""
    if [ "${detail[$name]:-}" = ok ]; then
      ok=1; booted[$server]=$(( ${booted[$server]:-0} + 1 ))
      secs=$(awk -v a="${LAB_VM_START[$name]}" -v b="${done_at[$name]}" 'BEGIN { printf "%.2f", b - a }')
    fi
    span=$(tftp_span "$cap" "$(lab_vm_ip "$i")")
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$server" "$run" "$name" "$ok" "$secs" "$span" "${detail[$name]:-timeout}" \
      "$(vm_firmware "$i")" "${served_by[$(lab_vm_ip "$i")]:-}" >> "$ROWS"
    if [ "$ok" -eq 0 ]; then
      log "  $server run $run $name: ${detail[$name]:-no marker within ${DEADLINE}s}"
      tail -n 5 "$LAB_DIR/$name.serial" >&2 || true
    fi
  done
  local secs_all; secs_all=$(awk -v a="$t0" -v b="$t_all" 'BEGIN { printf "%.2f", b - a }')
  local data of
  if [ -n "$CAPTURES" ]; then
    if [ "$n" -gt 1 ]; then cp "$cap" "$CAPTURES/side-run$run.pcap"; else cp "$cap" "$CAPTURES/${servers[0]}-run$run.pcap"; fi
  fi
  for k in "${!servers[@]}"; do
    data=$(data_resent "$cap" "${addrs[k]}")
    of=$VMS
    [ "$n" -eq 1 ] || of=$(grep -c "^${servers[k]}"$'\t'"$run"$'\t' "$ROWS")
    # Side by side, the datagrams counted on the bridge are the round's, all
    # servers together.
    # shellcheck disable=SC2086
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "${servers[k]}" "$run" "${booted[${servers[k]}]:-0}" "$of" "$secs_all" \
      $(tr ' ' '\n' <<<"$counters" | cut -d= -f2) "$LAB_ACCEL" $data "${cpu[k]}" >> "$ROUNDS"
    log "${servers[k]} run $run: ${booted[${servers[k]}]:-0}/$of booted; $data DATA sent, resent, in windows"
  done
  log "run $run: $secs_all s; $counters"
  lab_cleanup
}

# ---------------------------------------------------------------- U-Boot
# uboot_span CAPTURE IP: seconds from IP's first TFTP datagram (its request)
# to its last (its final ACK), from the capture on its tap (DHCP left out).
uboot_span() {
  tcpdump -tt -n -r "$1" "udp and src host $2 and not port 67 and not port 68" 2>/dev/null |
    awk 'NR == 1 { a = $1 } { b = $1 } END { if (NR) printf "%.3f", b - a; else print "" }'
}

uboot_round() {  # uboot_round SERVER RUN LOSS
  local server=$1 run=$2 loss=$3 file=uboot.bin
  lab_up "$loss"
  head -c $((2 * 1024 * 1024)) /dev/urandom > "$LAB_SHARE/$file"
  chmod 644 "$LAB_SHARE/$file"
  local want_size want_crc
  want_size=$(stat -c %s "$LAB_SHARE/$file")
  want_crc=$(lab_crc32 "$LAB_SHARE/$file")
  lab_server "$server" "$(server_bin "$server")"
  LAB_UBOOT_TIMEOUT_MS=$UBOOT_TIMEOUT LAB_UBOOT_TIMEOUT_COUNT=$UBOOT_TIMEOUTS
  lab_vm vm1 uboot 1
  # On the machine's tap: everything it sent, lost or not, and what reached
  # it. Started while U-Boot waits at its countdown for the key that
  # lab_uboot_run types, so before any TFTP.
  local cap=$LAB_DIR/wire.pcap tcpdump_pid
  lab_start tcpdump_pid "$LAB_DIR/tcpdump" tcpdump -Z root -i tap1 -n -s 96 -B 8192 --immediate-mode -U -w "$cap" udp
  wait_text 5 listening "$LAB_DIR/tcpdump.err" || true

  local ok=0 detail=ok
  lab_uboot_run vm1 "$file" "$DEADLINE" || detail=$LAB_UBOOT_EVENT
  local counters; counters=$(lab_counters)
  lab_stop_vm vm1
  lab_stop_server
  # Until the capture holds every datagram the machine sent (the bridge's
  # count, passed and dropped), 5 s at most.
  local sent_by_vm
  sent_by_vm=$(tr ' ' '\n' <<<"$counters" | awk -F= '$1 == "to_server" || $1 == "dropped_to_server" { n += $2 } END { print n + 0 }')
  for _ in $(seq 50); do
    [ "$(tcpdump -n -r "$cap" "udp and src host $(lab_vm_ip 1) and not port 67 and not port 68" 2>/dev/null | wc -l)" -lt "$sent_by_vm" ] || break
    sleep 0.1
  done
  stop_pids 5 "$tcpdump_pid"
  local size crc timeouts restarts span
  read -r size crc timeouts restarts <<<"$(lab_uboot_result vm1)"
  if [ "$detail" = ok ]; then
    if [ "$size" != "$want_size" ]; then detail="size $size"
    elif [ "$crc" != "$want_crc" ]; then detail="crc32 $crc, not $want_crc"
    else ok=1; fi
  fi
  span=$(uboot_span "$cap" "$(lab_vm_ip 1)")
  local c to from dto dfrom to_server=0 from_server=0 dropped_to_server=0 dropped_from_server=0
  for c in $counters; do printf -v "${c%%=*}" '%s' "${c#*=}"; done
  to=$to_server; from=$from_server; dto=$dropped_to_server; dfrom=$dropped_from_server
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$server" "$loss" "$run" "$ok" "$span" "$timeouts" \
    "$restarts" "$((from + dfrom))" "$dfrom" "$((to + dto))" "$dto" "$LAB_ACCEL" "$detail" "$(cut -d' ' -f1 /proc/loadavg)" >> "$ROWS"
  log "$server loss $loss/1000 run $run: ok=$ok ${span}s in TFTP, $timeouts timeouts, $restarts restarts; $counters"
  [ "$ok" -eq 1 ] || tail -n 8 "$LAB_DIR/vm1.serial" >&2 || true
  lab_cleanup
}

# append_rows ROWS TSV HEADER TAGS: ROWS' lines below TSV's header (written
# first when TSV is new), each prefixed with the tab-separated TAGS.
append_rows() {
  local rows=$1 tsv=$2 header=$3 tags=$4
  [ -s "$tsv" ] || printf '%s\t%s\n' "$header" "$(head -n 1 "$rows")" > "$tsv"
  awk -v tags="$tags" 'NR > 1 { print tags "\t" $0 }' "$rows" >> "$tsv"
}

# append_report SECTION REPORT TITLE: SECTION at the end of REPORT (which
# starts with TITLE when new), and on stdout.
append_report() {
  local section=$1 report=$2 title=$3
  [ -s "$report" ] || printf '# %s\n' "$title" > "$report"
  { echo; cat "$section"; } >> "$report"
  cat "$section"
}

uboot_report() {
  local when commit section=$WORK/section.md
  when=$(date -u '+%Y-%m-%d %H:%M')
  commit=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)
  mkdir -p "$RESULTS"
  append_rows "$ROWS" "$RESULTS/uboot.tsv" $'date\tcommit\ttag' "$when"$'\t'"$commit"$'\t'"$TAG"
  {
    echo "## $when UTC, $commit: U-Boot tftpboot, 2 MiB at blksize 1468, windowsize 8$([ -z "$TAG" ] || echo " ($TAG)")"
    echo
    echo "$when UTC, $(nproc) CPUs $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'),"
    echo "kernel $(uname -r), QEMU $(qemu-system-x86_64 --version | sed -n 's/.*version \([^ ]*\).*/\1/p') ($(awk -F'\t' 'NR == 2 { print $12 }' "$ROWS")),"
    echo "U-Boot $(dpkg-query -W -f='${Version}' u-boot-qemu) (qemu-x86_64, e1000), engine at $commit,"
    echo "$RUNS run(s), load average at the start $LOAD_START, at the end $(cut -d' ' -f1-3 /proc/loadavg)."
    echo "Command: \`bench/boot_storm.sh --firmware uboot --runs $RUNS --loss \"$LOSS\" --servers \"$SERVERS\"$([ -z "$SKIP" ] || echo " --skip \"$SKIP\"") --uboot-timeout $UBOOT_TIMEOUT --uboot-timeouts $UBOOT_TIMEOUTS$([ -z "$TAG" ] || echo " --tag $TAG")\`"
    echo
    echo "U-Boot: tftptimeout $UBOOT_TIMEOUT ms, tftptimeoutcountmax $UBOOT_TIMEOUTS."
    echo "Loss: per mille of the TFTP datagrams each way (nftables on the lab's bridge)."
    echo "Time in TFTP: U-Boot's request to its last ACK, on its tap. Timeouts: U-Boot's \"T\""
    echo "marks (restarts: \"Retry count exceeded\"). Sent: datagrams the server sent (passed +"
    echo "dropped), a round. Medians, (max) over the runs."
    echo
    echo "| server | loss | loaded right | time in TFTP | U-Boot timeouts | restarts | datagrams sent by server | of them dropped | datagrams to server | errors | load (1 min) after the rounds |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|"
    local s l
    for l in $LOSS; do
      for s in $SERVERS; do
        awk -F'\t' -v s="$s" -v l="$l" '
          function med(arr, n,   i, j, t) {
            for (i = 2; i <= n; i++) { t = arr[i]; for (j = i - 1; j >= 1 && arr[j] > t; j--) arr[j + 1] = arr[j]; arr[j + 1] = t }
            return n ? (n % 2 ? arr[(n + 1) / 2] : (arr[n / 2] + arr[n / 2 + 1]) / 2) : 0
          }
          function mx(arr, n,   i, m) { m = arr[1]; for (i = 2; i <= n; i++) if (arr[i] > m) m = arr[i]; return m }
          NR > 1 && $1 == s && $2 == l {
            n++; ok += $4
            if (n == 1 || $14 < lmin) lmin = $14
            if (n == 1 || $14 > lmax) lmax = $14
            if ($4 == 1) { k++; tt[k] = $5; to[k] = $6; rs[k] = $7; se[k] = $8; dr[k] = $9; ts[k] = $10 }
            else errs[$13]++
          }
          END {
            if (!n) exit
            e = ""
            for (x in errs) e = e (e == "" ? "" : "; ") errs[x] "× " x
            if (e == "") e = "none"
            if (k) printf "| %s | %.1f %% | %d/%d | %.2f s (%.2f s) | %d (%d) | %d (%d) | %d (%d) | %d | %d | %s | %s-%s |\n",
              s, l / 10, ok, n, med(tt, k), mx(tt, k), med(to, k), mx(to, k), med(rs, k), mx(rs, k),
              med(se, k), mx(se, k), med(dr, k), med(ts, k), e, lmin, lmax
            else printf "| %s | %.1f %% | 0/%d | | | | | | | %s | %s-%s |\n", s, l / 10, n, e, lmin, lmax
          }' "$ROWS"
      done
    done
  } > "$section"
  append_report "$section" "$RESULTS/uboot.md" "U-Boot's tftpboot against the servers, with loss"
  log "appended to $RESULTS/uboot.md and $RESULTS/uboot.tsv"
}

if [ "$FIRMWARE" = uboot ]; then
  LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
  printf 'server\tloss_permille\trun\tok\tsecs_in_tftp\ttimeouts\trestarts\tsent_by_server\tdropped_from_server\tsent_to_server\tdropped_to_server\taccel\tdetail\tload1\n' > "$ROWS"
  log "U-Boot: loss ${LOSS} /1000 each way, $RUNS run(s), servers: $SERVERS"
  trap finish EXIT
  for run in $(seq "$RUNS"); do
    for l in $LOSS; do
      for s in $SERVERS; do
        [[ " $SKIP " == *" $s:$l "* ]] || uboot_round "$s" "$run" "$l"
      done
    done
  done
  uboot_report
  exit 0
fi

log "boot storm: $VMS $FIRMWARE machines, loss ${LOSS}/1000 each way, $RUNS run(s), servers: $SERVERS"
trap finish EXIT
for run in $(seq "$RUNS"); do
  # shellcheck disable=SC2086
  if [ "$SIDE" -eq 1 ]; then round "$run" $SERVERS
  else for s in $SERVERS; do round "$run" "$s"; done; fi
done

# ---------------------------------------------------------------- report
when=$(date -u '+%Y-%m-%d %H:%M')
commit=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)
mkdir -p "$RESULTS"
append_rows "$ROWS" "$RESULTS/boot_storm.tsv" $'date\tcommit\tfirmware\tvms\tloss_permille' \
  "$when"$'\t'"$commit"$'\t'"$FIRMWARE"$'\t'"$VMS"$'\t'"$LOSS"
accel=$(awk -F'\t' 'NR == 2 { print $10 }' "$ROUNDS")
section=$WORK/section.md
{
  if [ "$VMS" -eq 1 ]; then echo "## $when UTC, $commit: one $FIRMWARE machine at a time, loss $LOSS/1000 each way"
  elif [ "$SIDE" -eq 1 ]; then echo "## $when UTC, $commit: $VMS $FIRMWARE machines at once, the servers side by side, loss $LOSS/1000 each way"
  else echo "## $when UTC, $commit: $VMS $FIRMWARE machines at once, loss $LOSS/1000 each way"; fi
  echo
  echo "$when UTC, $(nproc) CPUs $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'),"
  echo "kernel $(uname -r), QEMU $(qemu-system-x86_64 --version | sed -n 's/.*version \([^ ]*\).*/\1/p') ($accel),"
  echo "loss ${LOSS}/1000 of the TFTP datagrams each way, $RUNS run(s) a server, load average at the end $(cut -d' ' -f1-3 /proc/loadavg)."
  echo "Command: \`bench/boot_storm.sh --vms $VMS --runs $RUNS --firmware $FIRMWARE --loss $LOSS --servers \"$SERVERS\"$([ -z "$OURS_ARGS" ] || echo " --ours-args \"$OURS_ARGS\"")$([ "$SIDE" -eq 0 ] || echo " --side-by-side")\`"
  [ "$SIDE" -eq 0 ] || echo "Side by side: $VMS machines a round shared among the servers; datagrams counted on the bridge are the round's, all servers together."
  echo
  echo "| server | booted | time to marker, median (max) | time in TFTP, median (max) | of it served, median by firmware (time in TFTP) | datagrams to / from server a round | dropped to / from | DATA sent / resent a round (of them in windows) | server CPU a round | errors |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  for s in $SERVERS; do
    awk -F'\t' -v s="$s" -v rounds="$ROUNDS" '
      function med(arr, n,   i, j, t) {
        for (i = 2; i <= n; i++) { t = arr[i]; for (j = i - 1; j >= 1 && arr[j] > t; j--) arr[j + 1] = arr[j]; arr[j + 1] = t }
        return n ? (n % 2 ? arr[(n + 1) / 2] : (arr[n / 2] + arr[n / 2 + 1]) / 2) : 0
      }
      NR > 1 && $1 == s {
        total++
        if ($4 == 1) { ok++; m[ok] = $5; if ($5 > mmax) mmax = $5 }
        else errs[$7]++
        if ($6 != "") { nt++; tt[nt] = $6; if ($6 > tmax) tmax = $6 }
        if ($9 != "") { fw[$8] = 1; nf[$8]++; sv[$8, nf[$8]] = $9; ft[$8, nf[$8]] = $6 }
      }
      END {
        while ((getline line < rounds) > 0) {
          split(line, f, "\t")
          if (f[1] == s) { r++; to += f[6]; from += f[7]; dto += f[8]; dfrom += f[9]; ds += f[11]; dr += f[12]; dw += f[13]; if (f[14] != "") { nc++; cpu += f[14] } }
        }
        e = ""
        for (k in errs) e = e (e == "" ? "" : ", ") errs[k] " " k
        if (e == "") e = "none"
        # A mixed storm'"'"'s median falls between its slowest BIOS machine and
        # its fastest UEFI one (whose time in TFTP holds iPXE'"'"'s start under
        # emulation): the served part, by firmware, is what the server sets.
        byfw = ""
        for (g in fw) {
          delete a; delete b
          for (i = 1; i <= nf[g]; i++) { a[i] = sv[g, i]; b[i] = ft[g, i] }
          byfw = byfw (byfw == "" ? "" : "; ") sprintf("%s %.3f s (%.2f s)", g, med(a, nf[g]), med(b, nf[g]))
        }
        if (byfw == "") byfw = "–"
        printf "| %s | %d/%d | %.1f s (%.1f s) | %.2f s (%.2f s) | %s | %.0f / %.0f | %.0f / %.0f | %.0f / %.0f (%.2f %%; %.0f) | %s | %s |\n",
          s, ok, total, med(m, ok), mmax, med(tt, nt), tmax, byfw, r ? to / r : 0, r ? from / r : 0,
          r ? dto / r : 0, r ? dfrom / r : 0, r ? ds / r : 0, r ? dr / r : 0, ds ? 100 * dr / ds : 0, r ? dw / r : 0,
          nc ? sprintf("%.2f s", cpu / nc) : "–", e
      }' "$ROWS"
  done
} > "$section"
append_report "$section" "$RESULTS/boot_storm.md" "Boot storm (\`bench/boot_storm.sh\`)"
log "appended to $RESULTS/boot_storm.md and $RESULTS/boot_storm.tsv"

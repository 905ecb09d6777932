#!/usr/bin/env bash
# The benchmark, in one command: our engine (bench/tftp_host) against the
# TFTP servers people run today, all on loopback on this machine, the same
# client for every server, interleaved server by server.
#
#   bench/run.sh [--quick] [--runs N] [--no-install] [--servers "ours tftpd-hpa ..."]
#                (server "ours-base": the engine host at BENCH_BASE_HOST, an earlier build)
#                [--scenarios "1 2 3 4 5 6 swarm"]   ("lock": curl lock-step 512 and 1468 only)
#                [--busy | --busy-loops N]   (N busy loops, default one a core, for the whole run)
#
# "swarm" is the real-client swarm (bench/swarm.sh; alone: bench/swarm.sh or
# --scenarios swarm). A run of only some scenarios keeps the rows of the
# others from the previous results.tsv, so the report stays whole.
#
# Writes bench/results/results.md, results.tsv and chart.png. Every server is
# started here in the foreground on its own loopback port, in a cgroup of its
# own for CPU accounting, and killed by its PID on exit; temporary files live
# in bench/work/ and are removed on exit. See bench/README.md.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(dirname "$HERE")
WORK=$HERE/work
RESULTS=${BENCH_RESULTS_DIR:-$HERE/results}
BUILD=${BENCH_BUILD_DIR:-$ROOT/build-bench}
BIN=$BUILD/bench

QUICK=0
RUNS=5
INSTALL=1
SERVERS_WANTED="ours tftpd-hpa atftpd dnsmasq busybox"
SCENARIOS="1 2 3 4 5 6 swarm"
BUSY=0
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) QUICK=1; RUNS=2 ;;
    --runs) RUNS=$2; shift ;;
    --no-install) INSTALL=0 ;;
    --servers) SERVERS_WANTED=$2; shift ;;
    --scenarios) SCENARIOS=$2; shift ;;
    --busy) BUSY=$(nproc) ;;
    --busy-loops) BUSY=$2; shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: run as root (packages, a server on port 69 for dnsmasq, cgroups for CPU accounting)" >&2
  exit 1
fi

# Sizes: the full run follows the issue; --quick is for iterating.
if [ "$QUICK" -eq 1 ]; then
  BIG=$((16 << 20)); UP=$((4 << 20)); CONC=200; HUGE=0
else
  BIG=$((64 << 20)); UP=$((16 << 20)); CONC=1000; HUGE=$((2048 << 20))
fi
BLK=""; WIN=""; DEST=""; FILE=""; SRC=""
BIGNAME=big.bin; UPNAME=up.bin; SMALLNAME=f1m.bin; HUGENAME=huge.bin

# shellcheck source=scripts/lib/harness.sh
source "$ROOT/scripts/lib/harness.sh"
# shellcheck source=bench/packages.sh
source "$HERE/packages.sh"

# ---------------------------------------------------------------- packages
# Bench-only packages are installed here, not by scripts/install-deps.sh, so
# the tests never need them. atftpd conflicts with tftpd-hpa in Debian, so it
# is fetched with apt-get download and unpacked under bench/work/ instead of
# installed. Debian's busybox builds carry no tftpd applet (checked below).
install_peers() {
  bench_install log tftpd-hpa dnsmasq-base busybox curl atftp tftp-hpa gnuplot-nox python3 \
    libwrap0 libpcre2-8-0 cmake ninja-build g++ libasio-dev
}
unpack_atftpd() { bench_unpack_atftpd "$WORK"; }

# ---------------------------------------------------------------- cleanup
declare -A PORT PID CG NOTE
CGROOT=""
CUR_SCEN=""
BUSY_PIDS=()
# empty_cgroup DIR: SIGKILL to every process in cgroup DIR (a forking
# server's children that were still serving when it stopped are ours too),
# then up to 5 s until the cgroup is empty.
empty_cgroup() {
  local p end=$(( $(now_us) + 5000000 ))
  [ -f "$1/cgroup.procs" ] || return 0
  for p in $(cat "$1/cgroup.procs"); do kill -KILL "$p" 2>/dev/null || true; done
  while [ -n "$(cat "$1/cgroup.procs")" ] && [ "$(now_us)" -lt "$end" ]; do sleep 0.1; done
}
cleanup() {
  local n p
  for p in "${BUSY_PIDS[@]}"; do { kill -KILL "$p"; wait "$p"; } 2>/dev/null || true; done
  if [ -n "${SWARM_SHELL_DIR:-}" ]; then rm -rf "$SWARM_SHELL_DIR"; fi
  stop_pids 5 "${PID[@]}"
  for n in "${!CG[@]}"; do
    empty_cgroup "${CG[$n]}"
    rmdir "${CG[$n]}" 2>/dev/null || true
  done
  # An interrupted run still leaves its raw rows behind.
  if [ -f "$WORK/results.tsv" ] && [ -z "${REPORTED:-}" ]; then
    mkdir -p "$RESULTS"; cp "$WORK/results.tsv" "$RESULTS/results.partial.tsv" || true
  fi
  if [ -n "${KEEP_WORK:-}" ]; then return 0; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------- build
if [ "$INSTALL" -eq 1 ]; then install_peers; fi
if [[ " $SERVERS_WANTED " == *" atftpd "* ]]; then unpack_atftpd; fi
log "building the benchmark tools and the engine host (Release) in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTFTP_BUILD_GUI=OFF -DTFTP_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target udp_pingpong fast_client procmon swarm_launch tftp_host >/dev/null

# ---------------------------------------------------------------- files
SHARE=$WORK/share
mkdir -p "$SHARE" "$RESULTS"
# The servers drop root for nobody (tftpd-hpa, atftpd, dnsmasq), so the share
# must be reachable and writable by anyone.
chmod 755 "$HERE" "$WORK"
chmod 777 "$SHARE"
gen() {  # gen NAME BYTES: random content, made once per run
  if [ -f "$SHARE/$1" ] && [ "$(stat -c %s "$SHARE/$1")" -eq "$2" ]; then return 0; fi
  head -c "$2" /dev/urandom > "$SHARE/$1"
  chmod 644 "$SHARE/$1"
}
log "generating test files"
gen "$BIGNAME" "$BIG"; gen "$UPNAME" "$UP"; gen "$SMALLNAME" $((1 << 20))
# Upload sources live outside the share so an upload can never read itself.
mkdir -p "$WORK/src"; cp "$SHARE/$UPNAME" "$WORK/src/$UPNAME"

# ---------------------------------------------------------------- servers
if [ -d /sys/fs/cgroup/cpuacct ] && [ -w /sys/fs/cgroup/cpuacct ]; then
  CGROOT=/sys/fs/cgroup/cpuacct
elif [ -f /sys/fs/cgroup/cgroup.controllers ] && [ -w /sys/fs/cgroup ]; then
  CGROOT=/sys/fs/cgroup
fi
[ -n "$CGROOT" ] || log "no writable cgroup: CPU falls back to /proc (misses children reaped without wait)"

start_server() {  # start_server NAME PORT CMD...: runs CMD in the foreground, in its own cgroup
  local name=$1 port=$2; shift 2
  if udp_bound "$port"; then NOTE[$name]="port $port already in use"; log "$name: ${NOTE[$name]}"; return 1; fi
  local cg=""
  if [ -n "$CGROOT" ]; then cg=$CGROOT/tftpbench.$$.$name; mkdir -p "$cg"; CG[$name]=$cg; fi
  # The shell joins the cgroup and then becomes the server, so $! is its PID.
  start_bg "PID[$name]" "$WORK/$name.out" "$WORK/$name.err" \
    sh -c '[ -n "$0" ] && echo $$ > "$0/cgroup.procs"; exec "$@"' "$cg" "$@"
  PORT[$name]=$port
  if wait_udp_port "$port" "${PID[$name]}" 5; then return 0; fi
  NOTE[$name]="did not start: $(head -c 300 "$WORK/$name.err" | tr '\n' ' ')"
  log "$name: ${NOTE[$name]}"
  unset "PID[$name]"
  return 1
}

launch() {  # launch NAME: starts one server; fails when it cannot run here
  case "$1" in
    ours)
      start_server ours 16904 "$BIN/tftp_host" --dir "$SHARE" --port 16904 --bind 127.0.0.1 ;;
    ours-base)
      # An earlier build of the engine host (BENCH_BASE_HOST), measured in
      # the same rounds as the current one: a before/after from one run.
      [ -x "${BENCH_BASE_HOST:-}" ] || { NOTE[ours-base]="not measured: BENCH_BASE_HOST is not an executable"; return 1; }
      start_server ours-base 16905 "$BENCH_BASE_HOST" --dir "$SHARE" --port 16905 --bind 127.0.0.1 ;;
    tftpd-hpa)
      # -L foreground, -s chroot into the share, -c allow uploads to create files.
      start_server tftpd-hpa 16901 in.tftpd -L -s "$SHARE" -a 127.0.0.1:16901 -c -p -u nobody ;;
    atftpd)
      # --maxthread 400: atftpd watches each transfer's descriptors with
      # select() and aborts ("bit out of range 0 - FD_SETSIZE") past 1,024 of
      # them, which 1,000 transfers at once reach (500 still crashed it).
      # Requests past the limit go unanswered and come back with the client's
      # retransmission.
      start_server atftpd 16902 "$WORK/peers/usr/sbin/atftpd" --daemon --no-fork --port 16902 \
        --bind-address 127.0.0.1 --user nobody --group nogroup --logfile /dev/null --maxthread 400 "$SHARE" ;;
    dnsmasq)
      # dnsmasq's TFTP server listens on port 69 only (no option moves it);
      # --port=0 turns DNS off, --tftp-max lifts its default limit of 50.
      start_server dnsmasq 69 dnsmasq -k -C /dev/null --port=0 --enable-tftp --tftp-root="$SHARE" \
        --listen-address=127.0.0.1 --bind-interfaces --tftp-max=1100 --user=nobody --group=nogroup \
        --log-facility=/dev/null --pid-file="$WORK/dnsmasq.pid" ;;
    busybox)
      if busybox tftpd --help >/dev/null 2>&1 && busybox udpsvd --help >/dev/null 2>&1; then
        start_server busybox 16903 busybox udpsvd -E 127.0.0.1 16903 busybox tftpd -c "$SHARE"
      else
        NOTE[busybox]="not measured: Debian's busybox $(dpkg-query -W -f='${Version}' busybox 2>/dev/null) is built without the tftpd and udpsvd applets (busybox-static too)"
        log "busybox: ${NOTE[busybox]}"
        return 1
      fi ;;
    *) echo "run.sh: unknown server $1" >&2; exit 2 ;;
  esac
}

SERVERS=()
declare -A CRASHES
for s in $SERVERS_WANTED; do
  if launch "$s"; then SERVERS+=("$s"); CRASHES[$s]=0; fi
done
log "servers: ${SERVERS[*]}"

# Every scenario starts on freshly started servers, so a peak memory figure
# belongs to its scenario (a heap grown by 1,000 transfers stays resident).
stop_server() {
  local s=$1 p=${PID[$1]:-}
  if [ -n "$p" ]; then stop_pids 5 "$p"; fi
  if [ -n "${CG[$s]:-}" ]; then empty_cgroup "${CG[$s]}"; fi
  unset "PID[$s]"
}
restart_servers() {
  local s
  for s in "${SERVERS[@]}"; do stop_server "$s"; done
  for s in "${SERVERS[@]}"; do launch "$s" || log "$s: could not be restarted"; done
}

# A server that died (atftpd aborts under load) is counted and started again,
# so one crash does not fail every later run of it.
ensure_alive() {
  local s=$1
  if kill -0 "${PID[$s]:-0}" 2>/dev/null; then return 0; fi
  wait "${PID[$s]}" 2>/dev/null || true
  CRASHES[$s]=$((CRASHES[$s] + 1))
  log "$s had died ($(tail -n 1 "$WORK/$s.err" 2>/dev/null | head -c 200)); restarting"
  printf '%s died before a run of scenario %s: %s\n' "$s" "$CUR_SCEN" "$(tail -n 1 "$WORK/$s.err" 2>/dev/null | head -c 200)" >> "$FAILLOG"
  if [ -n "${CG[$s]:-}" ]; then rmdir "${CG[$s]}" 2>/dev/null || true; fi
  unset "PID[$s]"
  launch "$s" || true
}

# ---------------------------------------------------------------- load
# A busy machine is made here, not hoped for: its cores never idle, so no
# core sleeps deeply between two datagrams, and every thread that wakes up
# competes for a core (what a build or a test suite beside the server does).
if [ "$BUSY" -gt 0 ]; then
  for _ in $(seq "$BUSY"); do
    sh -c 'while :; do :; done' </dev/null >/dev/null 2>&1 &
    BUSY_PIDS+=($!)
  done
  NOTE[busy]="$BUSY busy loops ran on the machine's $(nproc) cores through the whole run (--busy)"
  log "started $BUSY busy loops"
fi

# ---------------------------------------------------------------- measuring
TSV=$WORK/results.tsv
printf 'scenario\tclient\tserver\tparams\trun\tok\tfailed\tbytes\tsecs\tMBps\tpeak_rss_kb\tpeak_pss_kb\tcpu_s\tdetail\tload1\n' > "$TSV"
FAILLOG=$WORK/failures.log
: > "$FAILLOG"

# measure SCEN CLIENT SERVER PARAMS RUN BYTES TIMEOUT KIND CMD...
#   KIND: "pipe" (CMD's stdout is the downloaded file, compared with $SRC),
#         "fast" (fast_client: its own verification and timing),
#         "put" (CMD uploads to $SHARE/$DEST, compared with $SRC afterwards).
measure() {
  local scen=$1 client=$2 server=$3 params=$4 run=$5 bytes=$6 tmo=$7 kind=$8; shift 8
  local pm_out=$WORK/pm.out cl_out=$WORK/client.out cl_err=$WORK/client.err
  local pm_args=(--pid "${PID[$server]}")
  if [ -n "${CG[$server]:-}" ]; then pm_args=(--cgroup "${CG[$server]}"); fi
  if [ "$scen" = 5 ]; then pm_args+=(--interval-ms 50); fi
  local load1; load1=$(cut -d' ' -f1 /proc/loadavg)
  "$BIN/procmon" "${pm_args[@]}" >"$pm_out" 2>/dev/null </dev/null &
  local pm=$!
  local t0=$EPOCHREALTIME rc=0
  case "$kind" in
    pipe) timeout "$tmo" "$@" 2>"$cl_err" | cmp -s - "$SRC" || rc=$? ;;
    fast) timeout "$tmo" "$@" >"$cl_out" 2>"$cl_err" || rc=$? ;;
    put)  { timeout "$tmo" "$@" >"$cl_out" 2>"$cl_err" && cmp -s "$SRC" "$SHARE/$DEST"; } || rc=$? ;;
  esac
  local t1=$EPOCHREALTIME
  kill -TERM "$pm" 2>/dev/null || true
  wait "$pm" 2>/dev/null || true
  local secs ok=1 failed=0 detail=""
  secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.6f", b-a}')
  if [ "$kind" = fast ] || { [ "$kind" = put ] && [ "$client" = fast_client ]; }; then
    local line; line=$(tail -n 1 "$cl_out" 2>/dev/null || true)
    local fs; fs=$(sed -n 's/.* secs=\([0-9.]*\).*/\1/p' <<<"$line")
    if [ -n "$fs" ]; then secs=$fs; fi
    failed=$(sed -n 's/.* failed=\([0-9]*\).*/\1/p' <<<"$line"); failed=${failed:-1}
    detail=$(sed -n 's/.*\(blksize=[0-9]* windowsize=[0-9]*\).*\(retransmits=[0-9]*\).*/\1 \2/p' <<<"$line")
  fi
  if [ "$rc" -ne 0 ]; then ok=0; if [ "$failed" = 0 ]; then failed=1; fi; fi
  if [ "$ok" -eq 0 ]; then
    printf '%s %s %s %s run %s: exit %s; %s\n' "$scen" "$client" "$server" "$params" "$run" "$rc" \
      "$(tr '\n' ' ' < "$cl_err" | head -c 400)" >> "$FAILLOG"
  fi
  local mbps; mbps=$(awk -v b="$bytes" -v s="$secs" 'BEGIN{ if (s > 0) printf "%.2f", b/s/1e6; else print 0 }')
  local rss pss cpu
  rss=$(sed -n 's/.*peak_rss_kb=\([0-9]*\).*/\1/p' "$pm_out"); pss=$(sed -n 's/.*peak_pss_kb=\([0-9]*\).*/\1/p' "$pm_out")
  cpu=$(sed -n 's/.*cpu_s=\([0-9.]*\).*/\1/p' "$pm_out")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$scen" "$client" "$server" "$params" "$run" \
    "$ok" "$failed" "$bytes" "$secs" "$mbps" "${rss:-0}" "${pss:-0}" "${cpu:-0}" "$detail" "$load1" >> "$TSV"
  [ "$run" -gt 0 ] || return 0
  log "  $scen $client $server $params run $run: ${mbps} MB/s ${secs}s ok=$ok ${detail}"
}

# each_round SCEN CLIENT PARAMS BYTES TIMEOUT KIND FN: run 0 is the warm-up,
# then RUNS counted runs; every round visits every server in turn.
each_round() {
  local scen=$1 client=$2 params=$3 bytes=$4 tmo=$5 kind=$6 fn=$7 run s
  log "scenario $scen: $client $params"
  CUR_SCEN=$scen
  restart_servers
  for run in $(seq 0 "$RUNS"); do
    # The round-trip floor is measured between the rounds of the lock-step
    # scenario, under the same load as the transfers it bounds.
    if [ "$scen" = 1 ] && [ "$run" -gt 0 ]; then "$BIN/udp_pingpong" --count 100000 >> "$PING"; fi
    for s in "${SERVERS[@]}"; do
      if [ -n "${PID[$s]:-}" ]; then ensure_alive "$s"; fi
      if [ -z "${PID[$s]:-}" ]; then continue; fi
      if [ "$kind" = put ] && [ "$s" = dnsmasq ]; then continue; fi  # dnsmasq's TFTP is read-only
      local port=${PORT[$s]}
      DEST=up_$s.bin
      # shellcheck disable=SC2046
      measure "$scen" "$client" "$s" "$params" "$run" "$bytes" "$tmo" "$kind" $($fn "$port")
      if [ "$kind" = put ]; then rm -f "$SHARE/$DEST"; fi
    done
  done
}

# Client command lines, given the port (word-split by each_round).
curl_get()    { echo curl -sS --max-time 300 ${BLK:+--tftp-blksize $BLK} "tftp://127.0.0.1:$1/$FILE"; }
fast_get()    { echo "$BIN/fast_client" get --port "$1" --file "$FILE" --verify "$SRC" --tsize ${BLK:+--blksize $BLK} ${WIN:+--windowsize $WIN}; }
fast_multi()  { echo "$BIN/fast_client" multi -n "$CONC" --port "$1" --file "$FILE" --verify "$SRC" --blksize "$BLK" --deadline-s 120; }
curl_put()    { echo curl -sS --max-time 300 ${BLK:+--tftp-blksize $BLK} -T "$SRC" "tftp://127.0.0.1:$1/$DEST"; }
fast_put()    { echo "$BIN/fast_client" put --port "$1" --file "$DEST" --source "$SRC" --tsize ${BLK:+--blksize $BLK}; }

# atftp's --option takes "name value" as one argument, which the word
# splitting in each_round would cut, so atftp runs through a small wrapper.
ATFTP_GET=$WORK/atftp_get.sh
cat > "$ATFTP_GET" <<'WRAP'
#!/bin/sh
# atftp_get.sh FILE BLKSIZE WINDOWSIZE PORT: the file on standard output
exec atftp --option "blksize $2" --option "windowsize $3" -g -r "$1" -l /dev/stdout 127.0.0.1 "$4"
WRAP
chmod +x "$ATFTP_GET"
atftp_wrap()  { echo "$ATFTP_GET" "$FILE" "$BLK" "$WIN" "$1"; }

want() { [[ " $SCENARIOS " == *" $1 "* ]]; }

# ---------------------------------------------------------------- physical limit
log "loopback round trip"
PING=$WORK/pingpong.txt
: > "$PING"
# Once per counted round of scenario 1 (see each_round); here only when that
# scenario is not part of the run.
if ! want 1; then for _ in $(seq "$RUNS"); do "$BIN/udp_pingpong" --count 100000 >> "$PING"; done; fi

# ---------------------------------------------------------------- scenarios
MIB=$((BIG >> 20))
FILE=$BIGNAME; SRC=$SHARE/$BIGNAME
if want 1; then
  BLK=""; each_round 1 curl "${MIB}MiB blksize 512 lock-step" "$BIG" 300 pipe curl_get
fi
if want lock; then
  # The lock-step figures curl gives, alone: short enough to repeat under
  # several loads (--busy).
  for BLK in 512 1468; do each_round lock curl "${MIB}MiB blksize $BLK lock-step" "$BIG" 300 pipe curl_get; done
fi
if want 2; then
  for BLK in 1468 65464; do each_round 2 curl "${MIB}MiB blksize $BLK lock-step" "$BIG" 300 pipe curl_get; done
  for BLK in 512 1468 65464; do WIN=""; each_round 2 fast_client "${MIB}MiB blksize $BLK lock-step" "$BIG" 300 fast fast_get; done
fi
if want 3; then
  for BLK in 1468 65464; do
    for WIN in 8 32 64; do
      # atftp at 65464 collapses on some servers (its receive buffer holds ~3
      # blocks); 30 s (>= 2.2 MB/s) bounds what a collapse costs the run.
      each_round 3 atftp "${MIB}MiB blksize $BLK windowsize $WIN" "$BIG" 30 pipe atftp_wrap
      each_round 3 fast_client "${MIB}MiB blksize $BLK windowsize $WIN" "$BIG" 120 fast fast_get
    done
  done
fi
if want 4; then
  SRC=$WORK/src/$UPNAME
  for BLK in 512 1468; do
    each_round 4 curl "$((UP >> 20))MiB upload blksize $BLK" "$UP" 300 put curl_put
    each_round 4 fast_client "$((UP >> 20))MiB upload blksize $BLK" "$UP" 300 put fast_put
  done
fi
if want 5; then
  FILE=$SMALLNAME; SRC=$SHARE/$SMALLNAME; BLK=1468
  each_round 5 fast_client "$CONC x 1MiB concurrent blksize 1468" $((CONC << 20)) 200 fast fast_multi
fi
if want 6 && [ "$HUGE" -gt 0 ]; then
  log "generating the 2 GiB file"
  gen "$HUGENAME" "$HUGE"
  FILE=$HUGENAME; SRC=$SHARE/$HUGENAME; BLK=1468; WIN=64
  each_round 6 fast_client "2GiB blksize 1468 windowsize 64" "$HUGE" 600 fast fast_get
  rm -f "$SHARE/$HUGENAME"
fi

if want swarm; then
  # shellcheck source=bench/swarm.sh
  . "$HERE/swarm.sh"
  run_swarm
fi
# The boot storm (not in the default set): its own lab, report and files.
if want boot; then BENCH_BUILD_DIR=$BUILD BENCH_RESULTS_DIR=$RESULTS "$HERE/boot_storm.sh" $([ "$INSTALL" -eq 1 ] || echo --no-install); fi

# ---------------------------------------------------------------- report
if [ -f "$RESULTS/results.tsv" ] && [ "$SCENARIOS" != "1 2 3 4 5 6 swarm" ]; then
  # The scenarios not run this time keep their rows from the previous run.
  awk -F'\t' -v want=" $SCENARIOS " 'NR > 1 && index(want, " " $1 " ") == 0' "$RESULTS/results.tsv" > "$WORK/kept.tsv"
  if [ -s "$WORK/kept.tsv" ]; then
    NOTE[kept]="scenarios $(cut -f1 "$WORK/kept.tsv" | sort -u | tr '\n' ' ')from the previous run (date and load above are this run's)"
    cat "$WORK/kept.tsv" >> "$TSV"
  fi
fi
cp "$TSV" "$RESULTS/results.tsv"
cp "$FAILLOG" "$RESULTS/failures.log"
# Only a complete run (every server, every scenario, 5 runs or more) goes
# into the README.
PUBLISH=""
if [ "$QUICK" -eq 0 ] && [ "$RUNS" -ge 5 ] && [ "$SCENARIOS" = "1 2 3 4 5 6 swarm" ] \
   && [ "$SERVERS_WANTED" = "ours tftpd-hpa atftpd dnsmasq busybox" ] && [ "$BUSY" -eq 0 ]; then PUBLISH=1; fi
notes=()
for n in "${!NOTE[@]}"; do notes+=("$n: ${NOTE[$n]}"); done
for n in "${!CRASHES[@]}"; do
  if [ "${CRASHES[$n]}" -gt 0 ]; then notes+=("$n crashed ${CRASHES[$n]} time(s) and was restarted (see failures.log)"); fi
done
python3 "$HERE/report.py" --tsv "$RESULTS/results.tsv" --ping "$PING" --out "$RESULTS" \
  --runs "$RUNS" --quick "$QUICK" --busy "$BUSY" --notes "$(printf '%s\n' "${notes[@]}")" ${PUBLISH:+--readme "$HERE/README.md"}
REPORTED=1
rm -f "$RESULTS/results.partial.tsv"
log "wrote $RESULTS/results.md and $RESULTS/chart.png"

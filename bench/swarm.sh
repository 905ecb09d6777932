#!/usr/bin/env bash
# The real-client swarm: 1,000 client processes (curl; a mix of curl, atftp
# and tftp-hpa) download at once from one server, every server in turn, in
# two core layouts:
#   shared  server and clients on all cores (what a busy host does);
#   pinned  server on cores 0-3, clients on the rest (taskset), so the
#           clients' CPU does not pass for the server's cost.
# Every client is timed from its own start to its own exit and its download
# is compared byte for byte (bench/swarm_launch, or bench/swarm_shell.sh for
# clients a shell loop starts). Rows go into run.sh's
# results.tsv as scenario "swarm"; report.py makes the swarm table.
#
#   sudo bench/swarm.sh [run.sh options]    the swarm alone
#                                           (= bench/run.sh --scenarios swarm)
#   SWARM_CASES="curl shell mix big"        the cases to run (default all; for
#                                           iterating: the report then holds only these);
#                                           "shell": the curl case started by a shell loop
#                                           (bench/swarm_shell.sh) instead of swarm_launch
# run.sh sources this file and calls run_swarm when "swarm" is among its
# scenarios; it provides launch/restart_servers/ensure_alive, PID, PORT, CG,
# BIN, SHARE, TSV, FAILLOG, RUNS and QUICK.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  exec "$(dirname "$0")/run.sh" --scenarios swarm "$@"
fi

SWARM_N=${SWARM_N:-1000}
# Client commands, {P} the server's port, {F} the file, split at spaces by
# swarm_launch. curl keeps its default block size (512) for 1 MiB, the size
# people get; the 16 MiB file is fetched at 1468, the Ethernet-sized block,
# which keeps a run of 1,000 clients near a minute instead of several.
SWARM_CURL="curl -sS --max-time 280 tftp://127.0.0.1:{P}/{F}"
SWARM_CURL_SHELL="curl -sS --max-time 280 -o {o} tftp://127.0.0.1:{P}/{F}"
SWARM_SHELL_DIR=/dev/shm/tftpbench.swarm.$$
SWARM_CURL_1468="curl -sS --max-time 280 --tftp-blksize 1468 tftp://127.0.0.1:{P}/{F}"
SWARM_ATFTP="atftp -g -r {F} -l /dev/stdout 127.0.0.1 {P}"
SWARM_TFTPHPA="tftp -m binary 127.0.0.1 {P} -c get {F} /dev/stdout"

swarm_layout_cpus() {  # swarm_layout_cpus LAYOUT: prints "SERVER_CPUS CLIENT_CPUS"
  local last=$(($(nproc) - 1))
  case "$1" in
    shared) echo "0-$last 0-$last" ;;
    pinned) echo "0-3 4-$last" ;;
  esac
}

# swarm_measure CLIENT SERVER PARAMS RUN LAYOUT FILE BLK DEADLINE CMD...
swarm_measure() {
  local client=$1 server=$2 params=$3 run=$4 layout=$5 file=$6 blk=$7 deadline=$8; shift 8
  local port=${PORT[$server]} size; size=$(stat -c %s "$SHARE/$file")
  local scpus ccpus; read -r scpus ccpus <<<"$(swarm_layout_cpus "$layout")"
  local cmdargs=() c
  for c in "$@"; do c=${c//\{P\}/$port}; cmdargs+=(--cmd "${c//\{F\}/$file}"); done
  local pm_out=$WORK/pm.out out=$WORK/swarm.out errdir=$WORK/swarm.err
  rm -rf "$errdir"; mkdir -p "$errdir"
  local pm_args=(--pid "${PID[$server]}" --interval-ms 50)
  if [ -n "${CG[$server]:-}" ]; then pm_args=(--cgroup "${CG[$server]}" --interval-ms 50); fi
  local load1; load1=$(cut -d' ' -f1 /proc/loadavg)
  "$BIN/procmon" "${pm_args[@]}" >"$pm_out" 2>/dev/null </dev/null &
  local pm=$! rc=0
  if [ "$client" = shell ]; then
    # Started as a user's script starts them: a shell loop, each client in
    # the background writing its file (into a tmpfs), checked afterwards.
    taskset -c "$ccpus" "$HERE/swarm_shell.sh" -n "$SWARM_N" --source "$SHARE/$file" --deadline-s "$deadline" \
      --dir "$SWARM_SHELL_DIR" --stderr-dir "$errdir" --per-client "$WORK/swarm.clients.tsv" "${cmdargs[@]}" >"$out" 2>&1 || rc=$?
  else
    taskset -c "$ccpus" "$BIN/swarm_launch" -n "$SWARM_N" --source "$SHARE/$file" --deadline-s "$deadline" \
      --stderr-dir "$errdir" --per-client "$WORK/swarm.clients.tsv" "${cmdargs[@]}" >"$out" 2>&1 || rc=$?
  fi
  kill -TERM "$pm" 2>/dev/null || true
  wait "$pm" 2>/dev/null || true
  local line; line=$(tail -n 1 "$out")
  kv() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$line"; }
  local wall failed ok=1; wall=$(kv wall_s); failed=$(kv failed)
  wall=${wall:-0}; failed=${failed:-$SWARM_N}
  if [ "$rc" -ne 0 ]; then ok=0; fi
  if [ "$ok" -eq 0 ]; then
    local ff idx; ff=$(kv first_fail); idx=${ff%%:*}; idx=${idx#client}
    printf 'swarm %s %s %s run %s: %s of %s clients failed; first %s: %s\n' "$client" "$server" "$params" "$run" \
      "$failed" "$SWARM_N" "$ff" "$(tr '\n' ' ' < "$errdir/$idx.err" 2>/dev/null | head -c 300)" >> "$FAILLOG"
  fi
  local bytes=$((SWARM_N * size)) blocks=$((SWARM_N * (size / blk + 1)))
  local mbps; mbps=$(awk -v b="$bytes" -v s="$wall" 'BEGIN{ if (s > 0) printf "%.2f", b/s/1e6; else print 0 }')
  local rss pss cpu
  rss=$(sed -n 's/.*peak_rss_kb=\([0-9]*\).*/\1/p' "$pm_out"); pss=$(sed -n 's/.*peak_pss_kb=\([0-9]*\).*/\1/p' "$pm_out")
  cpu=$(sed -n 's/.*cpu_s=\([0-9.]*\).*/\1/p' "$pm_out")
  local detail="p50_s=$(kv p50_s) p99_s=$(kv p99_s) max_s=$(kv max_s) end_p50_s=$(kv end_p50_s) client_cpu_s=$(kv client_cpu_s) spawn_s=$(kv spawn_s) blocks=$blocks"
  printf 'swarm\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$client" "$server" "$params" "$run" \
    "$ok" "$failed" "$bytes" "$wall" "$mbps" "${rss:-0}" "${pss:-0}" "${cpu:-0}" "$detail" "$load1" >> "$TSV"
  log "  swarm $client $server $params run $run: wall ${wall}s $detail failed=$failed cpu=${cpu:-?}s rss=${rss:-?}kB"
}

# swarm_case CLIENT LABEL FILE BLK DEADLINE RUNS CMD...: per layout, the
# servers are started afresh on the layout's server cores (so a server that
# sizes its threads by its CPUs sees them, and a peak memory figure is this
# case's), then a warm-up and RUNS counted rounds, every server in turn.
swarm_case() {
  local client=$1 label=$2 file=$3 blk=$4 deadline=$5 runs=$6; shift 6
  log "scenario swarm: $client $label"
  CUR_SCEN=swarm
  local run layout s scpus ccpus all="0-$(($(nproc) - 1))"
  for layout in shared pinned; do
    read -r scpus ccpus <<<"$(swarm_layout_cpus "$layout")"
    # Servers started from here inherit this shell's affinity.
    taskset -cp "$scpus" $$ >/dev/null
    restart_servers
    taskset -cp "$all" $$ >/dev/null
    for run in $(seq "${SWARM_FIRST_RUN:-0}" "$runs"); do
      for s in "${SERVERS[@]}"; do
        if [ -n "${PID[$s]:-}" ]; then taskset -cp "$scpus" $$ >/dev/null; ensure_alive "$s"; taskset -cp "$all" $$ >/dev/null; fi
        if [ -z "${PID[$s]:-}" ]; then continue; fi
        if [ -n "${SWARM_SKIP[$s]:-}" ]; then continue; fi
        swarm_measure "$client" "$s" "$SWARM_N x $label $layout" "$run" "$layout" "$file" "$blk" "$deadline" "$@"
      done
    done
  done
  taskset -cp "$all" $$ >/dev/null
  restart_servers
}

# dnsmasq serves every transfer from one thread, a block at a time: 1,000
# curl clients of 1 MiB did not finish within 150 s (284 and 104 of them
# failed at the deadline), and 200 of 16 MiB took it 64 s; it is left out of
# the swarm unless SWARM_WITH_DNSMASQ=1.
declare -gA SWARM_SKIP=()
if [ "${SWARM_WITH_DNSMASQ:-0}" != 1 ]; then SWARM_SKIP[dnsmasq]=1; fi
run_swarm() {
  if [ "$QUICK" -eq 1 ]; then SWARM_N=${SWARM_N_QUICK:-200}; fi
  # 1,000 clients hold 1,000 pipes here and 1,000 sockets in the server.
  ulimit -n 65536 2>/dev/null || true
  local need=$((SWARM_N * 3 + 1000))
  if [ "$(cat /proc/sys/kernel/pid_max)" -lt "$need" ]; then
    log "swarm: pid_max $(cat /proc/sys/kernel/pid_max) is below $need; not run"; return 0
  fi
  gen swarm16m.bin $((16 << 20))
  # A 16 MiB round is 16 GiB through every server: one counted round and no
  # warm-up (a run lasts a minute; the start-up is lost in it) unless asked.
  local big_runs=${SWARM_BIG_RUNS:-1}
  if [ -n "${SWARM_SKIP[dnsmasq]:-}" ]; then NOTE[swarm]="dnsmasq is left out of the swarm (one thread serves all: 1,000 curl clients of 1 MiB took it 33-35 s on a quiet machine, more than 150 s on a loaded one; SWARM_WITH_DNSMASQ=1 takes it in)"; fi
  # SWARM_CASES picks cases for iterating ("curl shell mix big", the default: all).
  local cases=" ${SWARM_CASES:-curl shell mix big} "
  if [[ $cases == *" curl "* ]]; then swarm_case curl "1MiB" "$SMALLNAME" 512 150 "$RUNS" "$SWARM_CURL"; fi
  if [[ $cases == *" shell "* ]]; then
    swarm_case shell "1MiB curl from a shell loop" "$SMALLNAME" 512 150 "$RUNS" "$SWARM_CURL_SHELL"
    rm -rf "$SWARM_SHELL_DIR"
  fi
  if [[ $cases == *" mix "* ]]; then
    swarm_case mix "1MiB curl+atftp+tftp-hpa" "$SMALLNAME" 512 150 "$RUNS" "$SWARM_CURL" "$SWARM_ATFTP" "$SWARM_TFTPHPA"
  fi
  if [[ $cases == *" big "* ]]; then
    SWARM_FIRST_RUN=1 swarm_case curl "16MiB blksize 1468" swarm16m.bin 1468 300 "$big_runs" "$SWARM_CURL_1468"
  fi
  rm -f "$SHARE/swarm16m.bin"
}

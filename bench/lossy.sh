#!/usr/bin/env bash
# Loss benchmark: one download at a time through bench/lossy_relay, which
# drops a seeded fraction of the datagrams each way, from our engine and
# the peer servers, with the same client for each. Time and the datagrams
# each server sent are recorded; the same seeds are used for every server.
#
#   sudo bench/lossy.sh [--runs N (5)] [--mib N (2)] [--losses "0 0.005 0.05"]
#                       [--servers "ours tftpd-hpa atftpd"] [--no-build]
#                       [--clients "curl window8 atftp8"]
#
# Server "ours-base" is the engine host at BENCH_BASE_HOST, an earlier build,
# measured in the same rounds. Clients: curl, lock-step at blksize 1468;
# fast_client at blksize 1468 and windowsize 8 (the U-Boot case), 1 s client
# timeout; atftp at blksize 1468 and windowsize 8 (a real windowed receiver,
# its own timeout). Appends to bench/results/lossy.tsv (one line a run,
# with the commit the script ran on) and prints each line; the load average
# is recorded with each run, as the figures depend on it.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
WORK=$HERE/work
BUILD=${BENCH_BUILD_DIR:-$ROOT/build-bench}
BIN=$BUILD/bench
RESULTS=${BENCH_RESULTS_DIR:-$HERE/results}
RUNS=5 MIB=2 LOSSES="0 0.005 0.05" SERVERS="ours tftpd-hpa atftpd" BUILD_IT=1 CLIENTS="curl window8 atftp8"
while [ $# -gt 0 ]; do
  case $1 in
    --runs) RUNS=$2; shift 2 ;;
    --mib) MIB=$2; shift 2 ;;
    --losses) LOSSES=$2; shift 2 ;;
    --servers) SERVERS=$2; shift 2 ;;
    --no-build) BUILD_IT=0; shift ;;
    --clients) CLIENTS=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

if [ "$BUILD_IT" = 1 ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTFTP_BUILD_GUI=OFF >/dev/null
  cmake --build "$BUILD" -j 6 --target tftp_host fast_client lossy_relay >/dev/null
fi
# shellcheck source=scripts/lib/harness.sh
source "$ROOT/scripts/lib/harness.sh"
# shellcheck source=bench/packages.sh
source "$HERE/packages.sh"
bench_install log curl tftpd-hpa atftp
bench_unpack_atftpd "$WORK"

SHARE=$(mktemp -d)
chmod 755 "$SHARE"
FILE=boot.img
head -c $((MIB * 1024 * 1024)) /dev/urandom >"$SHARE/$FILE"
chmod 644 "$SHARE/$FILE"
OUT=$(mktemp -d)
declare -A PORT=([ours]=16914 [ours-base]=16915 [tftpd-hpa]=16911 [atftpd]=16912)
RELAY_PORT=16919
SPID="" RPID=""
cleanup() {
  stop_pids 5 ${RPID:+"$RPID"} ${SPID:+"$SPID"}
  rm -rf "$SHARE" "$OUT"
}
trap cleanup EXIT
# atftp's --option takes "name value" as one argument, which the word
# splitting of client_cmd's line would cut: a small wrapper.
cat >"$OUT/atftp8.sh" <<'WRAP'
#!/bin/sh
exec atftp --option "blksize 1468" --option "windowsize 8" -g -r "$1" -l "$2" 127.0.0.1 "$3"
WRAP
chmod +x "$OUT/atftp8.sh"

# start_listening PIDVAR PORT OUT CMD...: CMD in the background, its
# standard output in OUT and its errors in OUT.err, until it is bound to UDP
# PORT (5 s at most).
start_listening() {
  local var=$1 port=$2 out=$3; shift 3
  start_bg "$var" "$out" "$out.err" "$@"
  wait_udp_port "$port" "${!var}" 5 ||
    { echo "nothing listens on UDP port $port: $(head -c 300 "$out.err")" >&2; return 1; }
}
start_server() {  # start_server SERVER: on its port of PORT; SPID is its PID
  local cmd
  case $1 in
    ours) cmd=("$BIN/tftp_host" --dir "$SHARE" --port "${PORT[ours]}" --bind 127.0.0.1) ;;
    ours-base) cmd=("${BENCH_BASE_HOST:?ours-base needs BENCH_BASE_HOST}" --dir "$SHARE" --port "${PORT[ours-base]}"
                    --bind 127.0.0.1) ;;
    tftpd-hpa) cmd=(in.tftpd -L -s "$SHARE" -a "127.0.0.1:${PORT[tftpd-hpa]}" -u nobody) ;;
    atftpd) cmd=("$WORK/peers/usr/sbin/atftpd" --daemon --no-fork --port "${PORT[atftpd]}" --bind-address 127.0.0.1
                 --logfile /dev/null "$SHARE") ;;
  esac
  start_listening SPID "${PORT[$1]}" "$OUT/server.log" "${cmd[@]}"
}

client_cmd() {  # client relay-port
  case $1 in
    curl) echo curl -sS --max-time 60 --tftp-blksize 1468 -o "$OUT/got" "tftp://127.0.0.1:$2/$FILE" ;;
    window8) echo "$BIN/fast_client" get --port "$2" --file "$FILE" --verify "$SHARE/$FILE" --blksize 1468 \
                  --windowsize 8 --timeout-ms 1000 --retries 20 --deadline-s 60 --rcvbuf 212992 ;;
    atftp8) echo timeout 60 "$OUT/atftp8.sh" "$FILE" "$OUT/got" "$2" ;;
  esac
}

mkdir -p "$RESULTS"
TSV=$RESULTS/lossy.tsv
[ -f "$TSV" ] || printf 'date\tload1\tserver\tclient\tloss\tseed\tok\tseconds\tserver_sent\tclient_sent\tdropped_to_client\tdropped_to_server\tcommit\n' >"$TSV"
COMMIT=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)
for loss in $LOSSES; do
  for client in $CLIENTS; do
    for run in $(seq 1 "$RUNS"); do
      seed=$((1000 + run))
      for server in $SERVERS; do
        start_server "$server"
        start_listening RPID "$RELAY_PORT" "$OUT/relay.log" \
          "$BIN/lossy_relay" --listen "$RELAY_PORT" --server "${PORT[$server]}" --drop "$loss" --seed "$seed"
        load=$(cut -d' ' -f1 /proc/loadavg)
        rm -f "$OUT/got"
        t0=$(date +%s.%N)
        ok=1
        $(client_cmd "$client" "$RELAY_PORT") >"$OUT/client.log" 2>&1 || ok=0
        t1=$(date +%s.%N)
        if [ "$client" != window8 ] && ! cmp -s "$OUT/got" "$SHARE/$FILE"; then ok=0; fi
        sleep 0.5  # the server's last resends, if its final ACK was dropped, are counted too
        kill -USR1 "$RPID"
        sleep 0.2
        counts=$(tail -1 "$OUT/relay.log")
        stop_pids 5 "$RPID"; RPID=""
        stop_pids 5 "$SPID"; SPID=""
        secs=$(echo "$t1 - $t0" | bc -l)
        get() { echo "$counts" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%.3f\t%s\t%s\t%s\t%s\t%s\n' "$(date -u +%FT%TZ)" "$load" "$server" "$client" \
          "$loss" "$seed" "$ok" "$secs" "$(get server_sent)" "$(get client_sent)" "$(get dropped_to_client)" \
          "$(get dropped_to_server)" "$COMMIT" | tee -a "$TSV"
      done
    done
  done
done

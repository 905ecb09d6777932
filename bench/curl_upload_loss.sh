#!/usr/bin/env bash
# curl uploads through bench/lossy_relay at a given loss, each to a name that
# already holds an old file: counts the uploads that arrived whole, those
# curl reported failed with the old file kept, and those that published a
# file of the wrong size or content (the failure that must never happen).
#
#   bench/curl_upload_loss.sh [--build DIR] [--runs N] [--loss P] [--seed S] [--sizes "A B ..."]
#
# Sizes cycle through the list (default 512, 513, 1300 and 65536 bytes: one
# block, a block and a byte, a few blocks, 128 blocks; curl waits its 5 s
# timeout out on every loss, so the largest may not finish in 30 s at 5 %). Prints the counts, and a line on stderr
# for each upload that did not arrive whole; KEEP_LOG=FILE keeps the
# server's log.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=build RUNS=40 LOSS=0.01 SEED=1 SIZES="512 513 1300 65536"
while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD="$2"; shift 2 ;;
    --runs) RUNS="$2"; shift 2 ;;
    --loss) LOSS="$2"; shift 2 ;;
    --seed) SEED="$2"; shift 2 ;;
    --sizes) SIZES="$2"; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
# shellcheck source=scripts/lib/harness.sh
source scripts/lib/harness.sh
work="$(mktemp -d)"
server_pid="" relay_pid=""
cleanup() { stop_pids 5 ${relay_pid:+"$relay_pid"} ${server_pid:+"$server_pid"}; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/share" "$work/local"
server_port=$((20000 + RANDOM % 20000)); relay_port=$((server_port + 1))
# Both are bound before the first request.
start_bg server_pid "$work/server.out" "$work/server.log" \
  "$BUILD/bench/tftp_host" --dir "$work/share" --port "$server_port" --bind 127.0.0.1 --verbose
wait_udp_port "$server_port" "$server_pid" 5 ||
  { echo "curl_upload_loss.sh: the server did not start: $(head -c 300 "$work/server.log")" >&2; exit 1; }
start_bg relay_pid /dev/null "$work/relay.err" \
  "$BUILD/bench/lossy_relay" --listen "$relay_port" --server "$server_port" --drop "$LOSS" --seed "$SEED"
wait_udp_port "$relay_port" "$relay_pid" 5 ||
  { echo "curl_upload_loss.sh: the relay did not start: $(head -c 300 "$work/relay.err")" >&2; exit 1; }
read -r -a sizes <<<"$SIZES"
whole=0 refused=0 wrong=0
for ((i = 0; i < RUNS; i++)); do
  size=${sizes[$((i % ${#sizes[@]}))]}
  name="up$i.bin"
  head -c 7777 /dev/urandom >"$work/share/$name"
  cp "$work/share/$name" "$work/old.bin"
  head -c "$size" /dev/urandom >"$work/local/$name"
  if curl -sS --max-time 30 -T "$work/local/$name" "tftp://127.0.0.1:$relay_port/$name" 2>"$work/curl.err"; then
    curl_ok=1
  else
    curl_ok=0
  fi
  if cmp -s "$work/local/$name" "$work/share/$name"; then
    whole=$((whole + 1))
  elif cmp -s "$work/old.bin" "$work/share/$name" && [ "$curl_ok" = 0 ]; then
    refused=$((refused + 1))
    echo "refused: $name ($size bytes): $(tr '\n' ' ' <"$work/curl.err")" >&2
  else
    wrong=$((wrong + 1))
    echo "wrong: $name sent $size bytes, published $(stat -c %s "$work/share/$name") (curl ok=$curl_ok)" >&2
  fi
done
[ -z "${KEEP_LOG:-}" ] || cp "$work/server.log" "$KEEP_LOG"
echo "uploads=$RUNS loss=$LOSS seed=$SEED sizes=${SIZES// /,} arrived_whole=$whole refused_old_kept=$refused published_wrong=$wrong"

#!/usr/bin/env bash
# The benchmark host's access handlers against curl on loopback: links in the
# share that lead out, planted by a user to what they do not own, are refused
# both ways; the operator's links (root's) lead out and serve; links inside
# still serve, and an upload onto one writes what it points at; FIFOs are
# neither served nor replaced, and too long a name is answered with its
# reason. Needs root (links of another user's); skipped (77) otherwise.
# Usage: host-share.sh TFTP_HOST
set -euo pipefail
host=$1
[ "$(id -u)" -eq 0 ] || { echo "SKIP: links of another user's need root"; exit 77; }
root=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/share/images" "$root/outside" "$root/srv"
echo "outside the share" > "$root/outside/secret.txt"
echo "kernel" > "$root/share/images/kernel.img"
echo "served" > "$root/srv/a.img"
# Planted by nobody, to root's file and directory.
ln -s "$root/outside/secret.txt" "$root/share/out-file"
ln -s "$root/outside" "$root/share/out-dir"
chown -h nobody:nogroup "$root/share/out-file" "$root/share/out-dir"
# The operator's.
ln -s "$root/srv" "$root/share/srv"
ln -s images/kernel.img "$root/share/current.img"
ln -s images "$root/share/latest"
mkfifo "$root/share/fifo"
echo "upload" > "$root/upload.txt"

# The host prints its port once bound: wait for that line, with a deadline.
exec {out}< <(exec "$host" --dir "$root/share" --port 0 < /dev/null 2>&1)
pid=$!
read -r -t 20 line <&"$out" || { echo "the host did not start"; exit 1; }
port=${line#listening port=}
url="tftp://127.0.0.1:$port"

failures=0
expect() {  # expect CURL_EXIT DESCRIPTION CURL_ARGS...
  local want=$1 what=$2; shift 2
  local got=0
  curl -sS --max-time 20 "$@" > /dev/null 2>&1 || got=$?
  if [ "$got" != "$want" ]; then echo "FAIL: $what: curl exit $got, expected $want"; failures=$((failures + 1)); fi
}
# curl's exits: 0 done, 69 ERROR 2 (access violation), 71 ERROR 0 (its text).
expect 69 "download through a file link out" "$url/out-file" -o "$root/got"
expect 69 "download through a directory link out" "$url/out-dir/secret.txt" -o "$root/got"
expect 69 "upload through a directory link out" -T "$root/upload.txt" "$url/out-dir/planted.txt"
expect 69 "upload over a file link out" -T "$root/upload.txt" "$url/out-file"
expect 0 "download through a file link inside" "$url/current.img" -o "$root/got"
expect 0 "download through a directory link inside" "$url/latest/kernel.img" -o "$root/got"
expect 0 "download through the operator's link out" "$url/srv/a.img" -o "$root/got"
expect 0 "upload onto a file link inside" -T "$root/upload.txt" "$url/current.img"
[ -L "$root/share/current.img" ] && [ "$(cat "$root/share/images/kernel.img")" = "upload" ] ||
  { echo "FAIL: the upload onto the link did not land in what it points at"; failures=$((failures + 1)); }
expect 69 "download of a FIFO" "$url/fifo" -o "$root/got"
expect 69 "upload over a FIFO" -T "$root/upload.txt" "$url/fifo"
expect 71 "download of too long a name" "$url/$(printf 'n%.0s' $(seq 300))" -o "$root/got"

[ "$(ls "$root/outside")" = "secret.txt" ] || { echo "FAIL: the outside directory changed: $(ls "$root/outside")"; failures=$((failures + 1)); }
[ "$(cat "$root/outside/secret.txt")" = "outside the share" ] || { echo "FAIL: the outside file changed"; failures=$((failures + 1)); }
[ -p "$root/share/fifo" ] || { echo "FAIL: the FIFO was replaced"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] && echo "all cases passed"
exit "$failures"

#!/usr/bin/env bash
# swarm_shell: N client processes started the way a user's script starts
# them, a shell loop that puts each in the background and waits for all,
# as opposed to swarm_launch's posix_spawn from threads. Each client writes
# its download into DIR (a tmpfs is best: no disk in the figure), is timed by
# its own subshell from just before the client starts to just after it
# exits, and is compared with SOURCE once all have ended.
#
#   swarm_shell.sh -n N --source FILE --dir DIR [--deadline-s S (300)]
#                  [--per-client TSV] [--stderr-dir DIR] --cmd "ARGV... {o}"
#
# In --cmd, {o} is the client's output file and {i} its index; the command
# is split at spaces. Prints one line as swarm_launch does:
#   n=… ok=… failed=… wall_s=… p50_s=… p99_s=… max_s=… min_s=… end_p50_s=…
#   client_cpu_s=… spawn_s=… first_fail=…
# p50_s is the median client's time from its own start; end_p50_s the median
# client's end counted from the loop's start. The two part when the loop
# forks at a different pace beside different servers: a client forked later
# has fewer before it, so a server beside which bash forks slowly gets a
# lower p50_s for the same end_p50_s.
# Exit status 0 only when every client exited 0 with the whole file.
set -uo pipefail

N=0 SOURCE="" DIR="" DEADLINE=300 PERCLIENT="" ERRDIR="" CMD=""
while [ $# -gt 0 ]; do
  case "$1" in
    -n) N=$2; shift ;;
    --source) SOURCE=$2; shift ;;
    --dir) DIR=$2; shift ;;
    --deadline-s) DEADLINE=$2; shift ;;
    --per-client) PERCLIENT=$2; shift ;;
    --stderr-dir) ERRDIR=$2; shift ;;
    --cmd) CMD=$2; shift ;;
    *) echo "swarm_shell: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
if [ "$N" -le 0 ] || [ -z "$SOURCE" ] || [ -z "$DIR" ] || [ -z "$CMD" ]; then
  echo "usage: swarm_shell.sh -n N --source FILE --dir DIR --cmd \"ARGV... {o}\"" >&2
  exit 2
fi
mkdir -p "$DIR"
TIMES=$DIR/.times
: > "$TIMES"

t0=$EPOCHREALTIME
for ((i = 0; i < N; i++)); do
  c=${CMD//\{o\}/$DIR/$i}
  c=${c//\{i\}/$i}
  err=/dev/null
  if [ -n "$ERRDIR" ]; then err=$ERRDIR/$i.err; fi
  # One line per client, written once it has ended: short appends to one
  # file do not interleave.
  {
    s=$EPOCHREALTIME
    # shellcheck disable=SC2086
    timeout "$DEADLINE" $c </dev/null >/dev/null 2>"$err"
    rc=$?
    printf '%s %s %s %s\n' "$i" "$s" "$EPOCHREALTIME" "$rc" >> "$TIMES"
  } &
done
spawned=$EPOCHREALTIME
wait
t1=$EPOCHREALTIME
# The clients' CPU: every client was waited for by its subshell, and every
# subshell by this shell, so the children's times here hold them all.
tosec() { local m=${1%%m*} s=${1#*m}; awk -v m="$m" -v s="${s%s}" 'BEGIN{printf "%.3f", m * 60 + s}'; }
times > "$DIR/.cpu"  # no pipe: in a subshell times would see none of them
read -r cu cs < <(tail -n 1 "$DIR/.cpu")
cu=$(tosec "$cu"); cs=$(tosec "$cs")

# Verification after the fact: a short, long or wrong file fails its client.
size=$(stat -c %s "$SOURCE")
while read -r i s e rc; do
  ok=0
  if [ "$rc" = 0 ] && [ "$(stat -c %s "$DIR/$i" 2>/dev/null)" = "$size" ] && cmp -s "$SOURCE" "$DIR/$i"; then ok=1; fi
  printf '%s\t%s\t%s\t%s\t%s\n' "$i" "$s" "$e" "$rc" "$ok"
  rm -f "$DIR/$i"
done < "$TIMES" > "$DIR/.verified"

python3 - "$DIR/.verified" "$N" "$t0" "$t1" "$spawned" "$cu" "$cs" "${PERCLIENT:-}" <<'EOF'
import sys
path, n, t0, t1, spawned, cu, cs, per = sys.argv[1], int(sys.argv[2]), *map(float, sys.argv[3:8]), sys.argv[8]

rows = [l.split("\t") for l in open(path).read().splitlines()]
secs = sorted(float(e) - float(s) for _, s, e, _, _ in rows)
ends = sorted(float(e) - t0 for _, _, e, _, _ in rows)
ok = sum(1 for r in rows if r[4] == "1")
failed = n - ok
first_fail = next((f"client{r[0]}:exit{r[3]}" for r in rows if r[4] != "1"), "none")
def q(p, v=secs):
    return v[min(len(v) - 1, int(p * len(v)))] if v else 0.0
if per:
    with open(per, "w") as f:
        f.write("client\tstart_s\tsecs\tstatus\tok\n")
        for i, s, e, rc, k in rows:
            f.write(f"{i}\t{float(s) - t0:.6f}\t{float(e) - float(s):.6f}\t{rc}\t{k}\n")
print(f"n={n} ok={ok} failed={failed} wall_s={t1 - t0:.4f} p50_s={q(0.5):.4f} p99_s={q(0.99):.4f} "
      f"max_s={secs[-1] if secs else 0:.4f} min_s={secs[0] if secs else 0:.4f} end_p50_s={q(0.5, ends):.4f} client_cpu_s={cu + cs:.2f} "
      f"spawn_s={spawned - t0:.4f} first_fail={first_fail}")
sys.exit(0 if failed == 0 else 1)
EOF

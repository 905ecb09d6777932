# harness.sh: what the benchmarks (bench/) and the boot tests (tests/boot/)
# share: a time-stamped log line, waiting for a UDP port or a line of text,
# starting a program in the background and stopping it by its PID. Sourced
# by bash scripts; defines functions only. Every wait has a deadline and
# ends early when what it waits for happens (or the program it waits on has
# ended).

# log TEXT...: "[HH:MM:SS] TEXT" on standard error.
log() { printf '[%(%H:%M:%S)T] %s\n' -1 "$*" >&2; }

# now_us: the time in microseconds, for deadlines.
now_us() { echo "${EPOCHREALTIME/./}"; }

# udp_bound PORT [NETNS]: true when a UDP socket is bound to PORT, in the
# network namespace NETNS (this one when left out).
udp_bound() {
  local cmd=(ss -Hluna "sport = :$1")
  [ -z "${2:-}" ] || cmd=(ip netns exec "$2" "${cmd[@]}")
  [ -n "$("${cmd[@]}" 2>/dev/null)" ]
}

# wait_udp_port PORT PID SECS [NETNS]: until a UDP socket is bound to PORT
# (udp_bound), looked at every 50 ms; false when PID ended first or SECS
# passed.
wait_udp_port() {
  local port=$1 pid=$2 end=$(( $(now_us) + $3 * 1000000 ))
  until udp_bound "$port" "${4:-}"; do
    kill -0 "$pid" 2>/dev/null || return 1
    [ "$(now_us)" -lt "$end" ] || return 1
    sleep 0.05
  done
}

# wait_text SECS TEXT FILE...: until one of the FILEs (missing ones are
# empty) has a line with TEXT, looked at every 50 ms; false after SECS.
wait_text() {
  local text=$2 end=$(( $(now_us) + $1 * 1000000 )); shift 2
  until grep -qsF -- "$text" "$@"; do
    [ "$(now_us)" -lt "$end" ] || return 1
    sleep 0.05
  done
}

# start_bg PIDVAR OUT ERR CMD...: CMD in the background, its standard input
# /dev/null, its standard output in OUT and its standard error in ERR;
# PIDVAR gets its PID (this shell's child: stop_pids reaps it).
start_bg() {
  local _start_bg_var=$1 _start_bg_out=$2 _start_bg_err=$3; shift 3
  "$@" </dev/null >"$_start_bg_out" 2>"$_start_bg_err" &
  printf -v "$_start_bg_var" '%s' "$!"
}

# reap_pid SECS PID: waits up to SECS for PID to end, sends it SIGKILL if it
# has not, and reaps it.
reap_pid() {
  local end=$(( $(now_us) + $1 * 1000000 )) p=$2
  while kill -0 "$p" 2>/dev/null && [ "$(now_us)" -lt "$end" ]; do sleep 0.1; done
  kill -KILL "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
}

# stop_pids SECS PID...: SIGTERM to every PID at once, then reap_pid SECS
# for each (one deadline each, counted from its turn).
stop_pids() {
  local secs=$1 p; shift
  for p in "$@"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "$@"; do reap_pid "$secs" "$p"; done
}

#!/usr/bin/env bash
# The long fuzz run: every libFuzzer harness at once, under ASan+UBSan with
# leak detection, for a bounded time (default 30 minutes).
#
#   tools/fuzz-long.sh [duration]     duration: seconds, or with s/m/h (90m, 2h)
#
# Builds build-fuzz (clang) when needed. New coverage goes to a scratch
# corpus in the build tree; crashes, leaks and hangs are copied to
# fuzz/findings/<harness>/ so they can be replayed and kept. Exit status 1
# when any harness found something.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
arg=${1:-30m}
case $arg in
  *h) secs=$(( ${arg%h} * 3600 )) ;;
  *m) secs=$(( ${arg%m} * 60 )) ;;
  *s) secs=${arg%s} ;;
  *) secs=$arg ;;
esac
harnesses=(packet netascii transfer)

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DTFTP_BUILD_GUI=OFF
fi
cmake --build "$build" --target "${harnesses[@]/#/fuzz_}"

out=$build/fuzz/long
mkdir -p "$out/artifacts"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "fuzzing ${harnesses[*]} for ${secs}s each, in parallel; logs in $out"
pids=()
for h in "${harnesses[@]}"; do
  mkdir -p "$out/corpus/$h"
  # -timeout: one input running over 10 s is a hang; -rss_limit_mb: a leak
  # or runaway allocation.
  "$build/fuzz/fuzz_$h" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$h-" "$out/corpus/$h" "$root/fuzz/corpus/$h" \
    >"$out/$h.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!harnesses[@]}"; do
  h=${harnesses[$i]}
  if wait "${pids[$i]}"; then rc=0; else rc=$?; fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/$h.log" | grep -o '[0-9]*$' || echo "?")
  echo "$h: exit $rc, $runs executions in ${secs}s"
  if [ "$rc" -ne 0 ]; then status=1; fi
done
found=$(find "$out/artifacts" -type f | wc -l)
if [ "$found" -gt 0 ]; then
  status=1
  for f in "$out"/artifacts/*; do
    h=${f##*/}; h=${h%%-*}
    mkdir -p "$root/fuzz/findings/$h"
    cp "$f" "$root/fuzz/findings/$h/"
    echo "finding: $f (copied to fuzz/findings/$h/)"
  done
fi
exit $status

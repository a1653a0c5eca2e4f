#!/usr/bin/env bash
# Memory and CPU of a connected, idle runner: starts a server that only listens, runs
# `qz-runner run` against it for a number of seconds (default 60) and prints the
# runner's resident memory and the CPU time it used; the last line, "summary key=value
# ...", holds the figures for bench/compare.sh.
# Usage: bench/idle_session.sh [seconds] [build folder]   (the folder defaults to build)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${2:-build}
case "$seconds" in
  ''|*[!0-9]*) echo "idle_session.sh: seconds must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac
cmake --build "$build" --target qz-runner idle_session_server >/dev/null

source bench/session_bench_lib.sh

"$build/bench/idle_session_server" > "$work/port" 2> "$work/server.err" &
server_pid=$!
wait_for_port "$work/port" 100

write_runner_toml idle-bench

"$build/runner/qz-runner" --home "$work/home" run > "$work/runner.out" 2> "$work/runner.err" &
runner_pid=$!
ticks=$(getconf CLK_TCK)
peak=0
start=$(date +%s)
while [ $(( $(date +%s) - start )) -lt "$seconds" ]; do
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$runner_pid/status")
  [ "$rss" -gt "$peak" ] && peak=$rss
  sleep 1
done
read -r -a stat < "/proc/$runner_pid/stat"
cpu_ticks=$(( stat[13] + stat[14] ))
rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$runner_pid/status")
kill "$runner_pid"; wait "$runner_pid" 2>/dev/null || true; runner_pid=""
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""

echo "idle session over ${seconds} s"
echo "  resident memory at the end: $(( rss / 1024 )) MiB ($rss KiB), peak $(( peak / 1024 )) MiB"
awk -v t="$cpu_ticks" -v hz="$ticks" -v s="$seconds" \
  'BEGIN { printf "  CPU time: %.2f s (%.3f %% of one core)\n", t / hz, 100 * t / hz / s }'
echo "  $(cat "$work/server.err")"
echo "  runner said: $(tr '\n' ' ' < "$work/runner.out")"
echo "summary seconds=$seconds rss_kib=$rss peak_kib=$peak cpu_ticks=$cpu_ticks hz=$ticks"

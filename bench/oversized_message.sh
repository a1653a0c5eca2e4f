#!/usr/bin/env bash
# Resident memory of a runner whose server sends one message far over the 4 MiB limit:
# runs `qz-runner run` against a server that answers the hello with a Dispatch of the
# given size (default 256 MiB), waits for the session to end with the refusal, and prints
# the runner's peak resident memory (VmHWM) and the line it printed; the last line,
# "summary key=value ...", holds the figures for bench/compare.sh.
# Usage: bench/oversized_message.sh [MiB] [build folder]   (the folder defaults to build)
set -euo pipefail
cd "$(dirname "$0")/.."

mib=${1:-256}
build=${2:-build}
case "$mib" in
  ''|*[!0-9]*) echo "oversized_message.sh: MiB must be a whole number, not '$mib'" >&2; exit 2 ;;
esac
cmake --build "$build" --target qz-runner oversized_message_server >/dev/null

source bench/session_bench_lib.sh

"$build/bench/oversized_message_server" "$mib" > "$work/port" &
server_pid=$!
wait_for_port "$work/port" 600

write_runner_toml oversized-bench

"$build/runner/qz-runner" --home "$work/home" run > "$work/runner.out" 2> "$work/runner.err" &
runner_pid=$!
for _ in $(seq 1200); do
  grep -q "Session ended" "$work/runner.err" && break
  sleep 0.05
done
peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$runner_pid/status")
kill "$runner_pid"; wait "$runner_pid" 2>/dev/null || true; runner_pid=""

echo "one ${mib} MiB message from the server"
echo "  runner's peak resident memory: $(( peak / 1024 )) MiB ($peak KiB)"
echo "  runner said: $(head -n 1 "$work/runner.err")"
refused=$(grep -c "decoded message length too large" "$work/runner.err" || true)
echo "summary mib=$mib peak_kib=$peak refused=$refused"

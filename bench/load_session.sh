#!/usr/bin/env bash
# Load on one session through the real binary: a server dispatches many noisy jobs at
# once (default 64, the runner's max_jobs, each writing 2000 lines with its secrets) and
# checks that every log arrives whole, masked and in per-job order, then dispatches short
# jobs one after another (default 1000). It prints the runner's resident memory (and its
# peak), open descriptors and threads when connected, after the concurrent jobs, after
# the first ten short jobs, every hundred, and after the last.
# At the end the server deletes runner.toml and ends the session, and the runner exits by
# itself; its exit code and anything it wrote to standard error are shown.
# Usage: bench/load_session.sh [concurrent jobs] [lines per job] [short jobs] [build folder]
#   QZ_RUNNER=<path> runs another build of qz-runner (an ASan build, say).
set -euo pipefail
cd "$(dirname "$0")/.."

wide=${1:-64}
lines=${2:-2000}
short=${3:-1000}
build=${4:-build}
for n in "$wide" "$lines" "$short"; do
  case "$n" in
    ''|*[!0-9]*) echo "load_session.sh: counts must be whole numbers, not '$n'" >&2; exit 2 ;;
  esac
done
cmake --build "$build" --target qz-runner load_session_server >/dev/null
runner_exe=${QZ_RUNNER:-$build/runner/qz-runner}

source bench/session_bench_lib.sh

# The native executor runs "powershell.exe -NoProfile -NonInteractive -Command <script>",
# the script wrapped in two lines of PowerShell; this stand-in runs the job's own lines.
mkdir -p "$work/bin" "$work/home"
cat > "$work/bin/powershell.exe" <<'SH'
#!/bin/sh
script=$(printf '%s\n' "$4" | sed '1d;$d')
exec sh -ec "$script"
SH
chmod +x "$work/bin/powershell.exe"

"$build/bench/load_session_server" "$work/runner.pid" "$work/home/runner.toml" \
  "$wide" "$lines" "$short" \
  > "$work/server.out" 2> "$work/server.err" &
server_pid=$!
wait_for_port "$work/server.out" 100

write_runner_toml load-bench $(( wide > 1 ? wide : 1 ))

PATH="$work/bin:$PATH" "$runner_exe" --home "$work/home" run \
  > "$work/runner.out" 2> "$work/runner.err" &
runner_pid=$!
echo "$runner_pid" > "$work/runner.pid"

tail -n +2 -f --pid="$server_pid" "$work/server.out" &
status=0
wait "$server_pid" || status=$?
server_pid=""
# The runner pauses 3 s after the session, then finds runner.toml gone.
for _ in $(seq 300); do kill -0 "$runner_pid" 2>/dev/null || break; sleep 0.1; done
runner_status=0
if kill -0 "$runner_pid" 2>/dev/null; then
  echo "the runner did not exit within 30 s"
  runner_status=1
else
  wait "$runner_pid" || runner_status=$?
  runner_pid=""
  echo "runner exited with $runner_status"
fi
if [ -s "$work/runner.err" ]; then
  echo "--- runner's standard error ---"
  tail -n 40 "$work/runner.err"
  runner_status=1
fi
[ "$status" -eq 0 ] && [ "$runner_status" -eq 0 ]

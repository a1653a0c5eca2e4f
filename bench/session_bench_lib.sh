# Shared by the benchmark scripts that run `qz-runner run` against a server of their own;
# sourced, not run. Makes the temporary folder $work and stops the server and the runner
# ($server_pid, $runner_pid) and removes $work on exit.
work=$(mktemp -d)
server_pid=""
runner_pid=""
bench_cleanup() {
  [ -n "$runner_pid" ] && kill "$runner_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap bench_cleanup EXIT

# Waits (at most `tries` times 50 ms) until the server has printed its port as the first
# line of `file`, and sets $port.
wait_for_port() {
  local file=$1 tries=${2:-100}
  for _ in $(seq "$tries"); do [ -s "$file" ] && break; sleep 0.05; done
  port=$(head -n 1 "$file")
}

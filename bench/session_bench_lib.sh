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

# Writes $work/home/runner.toml for a runner named `name` with `max_jobs` slots (default
# 1) against the server on $port.
write_runner_toml() {
  local name=$1 max_jobs=${2:-1}
  mkdir -p "$work/home"
  cat > "$work/home/runner.toml" <<TOML
name = "$name"
server = "http://127.0.0.1:$port"
token = "bench"
image = ""
max_cache_gb = 100

[cap]
workflow_version = 2
labels = ["bench"]
max_jobs = $max_jobs
cpu = 8
memory_mb = 1024
gpu = 0
actions = []
executor = "native"
toolchain = ""

[actions]
TOML
}

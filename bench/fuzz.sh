#!/usr/bin/env bash
# Runs libFuzzer targets one after another, each for a number of seconds (default 60).
# Usage: bench/fuzz.sh [seconds] [build folder] [target...]
#   The folder defaults to build-fuzz; without targets every one below runs. Each keeps
#   its corpus in <folder>/fuzz-corpus/<name> and starts from the seeds in
#   <source folder>/seeds/<name> when there are any; a failing input is written to
#   <folder>/fuzz-artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${2:-build-fuzz}
shift $(( $# < 2 ? $# : 2 ))
case "$seconds" in
  ''|*[!0-9]*) echo "fuzz.sh: seconds must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac

# target: source folder, longest input, dictionary (optional)
declare -A folder=(
  [proto_decode_fuzz]=proto/fuzz            # the wire messages
  [frame_guard_fuzz]=proto/fuzz             # the frame guard before the gRPC client
  [server_uri_fuzz]=runner/fuzz             # the server URI parser
  [config_toml_fuzz]=runner/fuzz            # the runner.toml reader
  [manifest_fuzz]=store/fuzz                # the file manifest decoder
  [pack_index_fuzz]=store/fuzz              # the pack index reader
  [job_definition_fuzz]=runner/job/fuzz     # the job definition reader
  [glob_fuzz]=runner/job/fuzz               # the glob compiler and pattern set
  [junit_fuzz]=runner/job/fuzz              # the JUnit reader
  [safe_join_fuzz]=runner/job/fuzz          # relative paths joined to the workspace
  [object_id_fuzz]=store/fuzz               # the chunk id's hex form
  [memory_limit_fuzz]=runner/job/fuzz       # the docker step's memory text
)
# safe_join refuses paths past 4096 bytes, so its inputs may run a little beyond that.
declare -A max_len=([frame_guard_fuzz]=8192 [job_definition_fuzz]=8192 [glob_fuzz]=2048 [junit_fuzz]=8192
                    [safe_join_fuzz]=4200 [object_id_fuzz]=256 [memory_limit_fuzz]=64)
declare -A dict=([glob_fuzz]=glob.dict [junit_fuzz]=junit.dict)
order=(proto_decode_fuzz frame_guard_fuzz server_uri_fuzz config_toml_fuzz manifest_fuzz pack_index_fuzz
       job_definition_fuzz glob_fuzz junit_fuzz safe_join_fuzz object_id_fuzz memory_limit_fuzz)

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${order[@]}")
for target in "${targets[@]}"; do
  if [ -z "${folder[$target]:-}" ]; then
    echo "fuzz.sh: unknown target '$target' (known: ${order[*]})" >&2
    exit 2
  fi
done

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
fi
cmake --build "$build" --target "${targets[@]}"

for target in "${targets[@]}"; do
  name=${target%_fuzz}
  source=${folder[$target]}
  corpus="$build/fuzz-corpus/$name"
  mkdir -p "$corpus" "$build/fuzz-artifacts"
  extra=(-max_len="${max_len[$target]:-4096}")
  [ -n "${dict[$target]:-}" ] && extra+=(-dict="$source/${dict[$target]}")
  seeds=()
  [ -d "$source/seeds/$name" ] && seeds=("$source/seeds/$name")
  echo "== $target for ${seconds} s"
  "$build/$source/$target" -max_total_time="$seconds" -print_final_stats=1 "${extra[@]}" \
    -artifact_prefix="$build/fuzz-artifacts/$name-" "$corpus" "${seeds[@]}"
done

#!/usr/bin/env bash
# Runs libFuzzer targets one after another, each for a number of seconds (default 60).
# Usage: bench/fuzz.sh [seconds] [build folder] [target...]
#   The folder defaults to build-fuzz; without targets every one below runs:
#   proto_decode_fuzz (message readers), server_uri_fuzz (server URI parser),
#   config_toml_fuzz (runner.toml reader), manifest_fuzz (manifest decoder) and
#   pack_index_fuzz (pack index reader). Each keeps its corpus in <folder>/fuzz-corpus
#   and starts from the seeds beside its source, when it has any; a failing input is
#   written to <folder>/fuzz-artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${2:-build-fuzz}
shift $(( $# < 2 ? $# : 2 ))
case "$seconds" in
  ''|*[!0-9]*) echo "fuzz.sh: seconds must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac

declare -A path=(
  [proto_decode_fuzz]=proto/fuzz
  [server_uri_fuzz]=runner/fuzz
  [config_toml_fuzz]=runner/fuzz
  [manifest_fuzz]=store/fuzz
  [pack_index_fuzz]=store/fuzz
)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(proto_decode_fuzz server_uri_fuzz config_toml_fuzz manifest_fuzz pack_index_fuzz)
fi
for target in "${targets[@]}"; do
  if [ -z "${path[$target]:-}" ]; then
    echo "fuzz.sh: unknown target '$target' (known: ${!path[*]})" >&2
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
  corpus="$build/fuzz-corpus/$name"
  mkdir -p "$corpus" "$build/fuzz-artifacts"
  seeds=()
  if [ -d "${path[$target]}/seeds/$name" ]; then seeds=("${path[$target]}/seeds/$name"); fi
  echo "== $target for ${seconds} s"
  "$build/${path[$target]}/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -max_len=4096 -artifact_prefix="$build/fuzz-artifacts/$name-" "$corpus" "${seeds[@]}"
done

#!/usr/bin/env bash
# Runs a libFuzzer target for a number of seconds (default 60).
# Usage: bench/fuzz.sh [seconds] [build folder] [target]
#   build folder defaults to build-fuzz; target is proto_decode (the message readers,
#   the default) or job_definition (the job definition reader).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${2:-build-fuzz}
target=${3:-proto_decode}
case "$seconds" in
  ''|*[!0-9]*) echo "fuzz.sh: seconds must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac
case "$target" in
  proto_decode) binary=proto/fuzz/proto_decode_fuzz; max_len=4096; seeds= ;;
  job_definition) binary=runner/job/fuzz/job_definition_fuzz; max_len=8192
                  seeds=runner/job/fuzz/seeds ;;
  *) echo "fuzz.sh: unknown target '$target' (proto_decode or job_definition)" >&2; exit 2 ;;
esac

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
fi
cmake --build "$build" --target "${target}_fuzz"

corpus="$build/fuzz-corpus/$target"
mkdir -p "$corpus"
if [ -n "$seeds" ] && [ -z "$(ls -A "$corpus")" ]; then cp "$seeds"/* "$corpus"/; fi
exec "$build/$binary" -max_total_time="$seconds" -print_final_stats=1 -max_len="$max_len" \
  "$corpus"

#!/usr/bin/env bash
# Runs the libFuzzer target of the message readers for a number of seconds (default 60).
# Usage: bench/fuzz.sh [seconds] [build folder]   (the folder defaults to build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${2:-build-fuzz}
case "$seconds" in
  ''|*[!0-9]*) echo "fuzz.sh: seconds must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
fi
cmake --build "$build" --target proto_decode_fuzz

corpus="$build/fuzz-corpus/proto_decode"
mkdir -p "$corpus"
exec "$build/proto/fuzz/proto_decode_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
  -max_len=4096 "$corpus"

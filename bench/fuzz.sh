#!/usr/bin/env bash
# Runs libFuzzer targets for a number of seconds each (default 60): the message readers
# (proto_decode), the glob compiler and pattern set (glob) and the JUnit reader (junit).
# Usage: bench/fuzz.sh [seconds] [build folder] [target...]
#   the folder defaults to build-fuzz; without targets all three run one after another.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=${2:-build-fuzz}
shift $(( $# < 2 ? $# : 2 ))
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(proto_decode glob junit)
case "$seconds" in
  ''|*[!0-9]*) echo "fuzz.sh: seconds must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
fi

for target in "${targets[@]}"; do
  case "$target" in
    proto_decode) exe=proto/fuzz/proto_decode_fuzz; extra=(-max_len=4096) ;;
    glob) exe=runner/job/fuzz/glob_fuzz; extra=(-max_len=2048 -dict=runner/job/fuzz/glob.dict) ;;
    junit) exe=runner/job/fuzz/junit_fuzz; extra=(-max_len=8192 -dict=runner/job/fuzz/junit.dict) ;;
    *) echo "fuzz.sh: unknown target '$target' (proto_decode, glob, junit)" >&2; exit 2 ;;
  esac
  cmake --build "$build" --target "$(basename "$exe")"
  corpus="$build/fuzz-corpus/$target"
  mkdir -p "$corpus"
  echo "== $target: ${seconds}s"
  "$build/$exe" -max_total_time="$seconds" -print_final_stats=1 "${extra[@]}" "$corpus"
done

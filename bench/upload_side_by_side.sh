#!/usr/bin/env bash
# The upload of one file of random bytes (default 1024 MiB) through upload_outputs to the
# reference server on loopback, next to a raw loopback TCP copy of the same file, printed
# as the ratio of their throughputs (goal at least 0.7). The two take turns, and each time
# is the best of its runs (QZ_BENCH_RUNS, default 3). `upload_bench FILE parts` times the
# file reader and the Upload call apart, to see where the time goes.
# Usage: bench/upload_side_by_side.sh [MiB] [build folder] [work folder]
set -euo pipefail
mib=${1:-1024}
build=${2:-build}
work=${3:-/tmp/qz-upload-bench}
case "$mib" in
  ''|*[!0-9]*) echo "upload_side_by_side.sh: MiB must be a whole number, not '$mib'" >&2; exit 2 ;;
esac
bench="$build/bench/upload_bench"
[ -x "$bench" ] || { echo "missing $bench (build first)" >&2; exit 1; }
mkdir -p "$work"
data="$work/data-${mib}m.bin"
[ -f "$data" ] || head -c $((mib << 20)) /dev/urandom >"$data"
cat "$data" >/dev/null  # a warm page cache for both
echo "upload of $mib MiB, $(nproc) cores, load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench" "$data"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

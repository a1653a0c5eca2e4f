#!/usr/bin/env bash
# Runs the store's benchmarks next to the tools they are measured against, on the same
# bytes, and prints the ratios:
#   chunk_hash over 1 GiB in 1 MiB chunks   vs  b3sum of the same 1 GiB file
#   warm rebuild of a 1 GiB tree from the store  vs  cp -r of the same tree
# The last line, "summary key=value ...", holds the figures for bench/compare.sh.
# Usage: bench/store_side_by_side.sh [build folder] [work folder]
set -euo pipefail
build=${1:-build}
work=${2:-$(mktemp -d /tmp/qz-store-bench.XXXXXX)}
bench="$build/bench/qz_store_bench"
[ -x "$bench" ] || { echo "missing $bench (build first)" >&2; exit 1; }
command -v b3sum >/dev/null || { echo "b3sum not installed" >&2; exit 1; }
mkdir -p "$work"
echo "work folder: $work"

source "$(dirname "$0")/best_ms.sh"

# The real time of one benchmark (milliseconds per iteration) from the CSV report.
bench_ms() {
  "$bench" --benchmark_filter="$1" --benchmark_format=csv 2>/dev/null |
    awk -F, -v name="\"$1/" 'index($1, name) == 1 { printf "%d\n", $3 + 0.5 }' |
    tail -1
}

data="$work/data.bin"
[ -f "$data" ] || head -c $((1 << 30)) /dev/urandom >"$data"
b3sum "$data" >/dev/null  # warm the page cache
b3_ms=$(best_ms b3sum "$data")
hash_ms=$(QZ_BENCH_DATA="$data" bench_ms BM_ChunkHash1GiB)
serial_ms=$(QZ_BENCH_DATA="$data" bench_ms BM_Blake3Serial1GiB)

tree="$work/tree"
rebuild_ms=$(QZ_BENCH_WORK="$work" QZ_BENCH_TREE="$tree" bench_ms BM_WarmRebuild)
cp -r "$tree" "$work/cp-warm" && rm -rf "$work/cp-warm"
copy_once() { rm -rf "$work/cp"; cp -r "$tree" "$work/cp"; }
cp_ms=$(best_ms copy_once)
rm -rf "$work/cp"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf '%-48s %8s ms\n' "chunk_hash, 1 GiB in 1 MiB chunks" "$hash_ms"
printf '%-48s %8s ms\n' "  (library serial hasher, same 1 MiB chunks)" "$serial_ms"
printf '%-48s %8s ms\n' "b3sum, same 1 GiB file (warm)" "$b3_ms"
printf '%-48s %8s x b3sum time\n' "ratio chunk_hash / b3sum" "$(ratio "$hash_ms" "$b3_ms")"
printf '%-48s %8s ms\n' "warm rebuild of the 1 GiB tree" "$rebuild_ms"
printf '%-48s %8s ms\n' "cp -r of the same tree (warm)" "$cp_ms"
printf '%-48s %8s x cp -r time\n' "ratio rebuild / cp -r" "$(ratio "$rebuild_ms" "$cp_ms")"
echo "summary hash_ms=$hash_ms serial_ms=$serial_ms b3_ms=$b3_ms rebuild_ms=$rebuild_ms cp_ms=$cp_ms"

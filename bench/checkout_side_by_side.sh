#!/usr/bin/env bash
# The checkout of the 20,312-file tree (about 1 GiB: 12 x 50 MiB, 300 medium, 20,000
# small, half compressible) next to the tools it is measured against, printed as ratios
# in one run (every time is the best of three):
#   warm checkout (checkout_files from a warm store)  vs  cp -r of the same tree
#                                                      vs  git checkout from a local clone,
#                                                          checkout.workers = cores and 1
#   cold checkout (checkout_workspace over loopback from the reference server, empty
#   store)                                             vs  warm checkout
#   chunk_hash of 1 GiB in 1 MiB chunks                vs  b3sum of the same file
#   peak memory of the warm checkout                   vs  git checkout
#   peak memory of the cold checkout (what it adds to the server's in-memory answers)
# The machine's load average is printed with the figures. Each run starts with the
# previous run's files deleted, after sync and a wait until the page cache holds little
# that is still to be written back (checkout_bench settle; the checkout runs do the same
# themselves), so no run pays for another's write-back or discards.
# QZ_BENCH_RUNS sets the number of runs each time is the best of (default 3). The last
# line, "summary key=value ...", holds the figures for bench/compare.sh.
# Usage: bench/checkout_side_by_side.sh [build folder] [work folder]
set -euo pipefail
build=$(realpath "${1:-build}")
work=${2:-/tmp/qz-checkout-bench}
bench="$build/bench/checkout_bench"
store_bench="$build/bench/qz_store_bench"
for tool in "$bench" "$store_bench"; do
  [ -x "$tool" ] || { echo "missing $tool (build first)" >&2; exit 1; }
done
command -v b3sum >/dev/null || { echo "b3sum not installed" >&2; exit 1; }
mkdir -p "$work"
cd "$work"
cores=$(nproc)
echo "work folder: $work, $cores cores, load before: $(cut -d' ' -f1-3 /proc/loadavg)"

[ -f list.bin ] || "$bench" prepare "$work/tree" "$work" >/dev/null
if [ ! -d clone/.git ]; then
  rm -rf src.git clone
  git init -q --bare src.git
  git --git-dir=src.git --work-tree=tree add -A
  git --git-dir=src.git --work-tree=tree -c user.name=bench -c user.email=bench@localhost \
    commit -qm tree
  git --git-dir=src.git repack -adq
  git clone -q --no-checkout src.git clone
fi

ms_of() {  # wall time of a command in milliseconds
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
runs=${QZ_BENCH_RUNS:-3}
best_of_3() {  # best_of_3 <reset function> <command...>, best of $runs
  local reset=$1 best="" ms
  shift
  for _ in $(seq "$runs"); do
    "$reset"
    "$bench" settle  # untimed: sync, then wait until little is left to write back
    ms=$(ms_of "$@")
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}
no_reset() { :; }
clear_copy() { rm -rf cp; }
clear_clone() {
  git -C clone read-tree --empty
  find clone -mindepth 1 -maxdepth 1 ! -name .git -exec rm -rf {} +
}
git_checkout() { git -C clone -c checkout.workers="$1" -c checkout.thresholdForParallelism=1 checkout -qf HEAD; }
peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

cat tree/d0/e0/f0.bin >/dev/null  # a warm page cache for everyone
cp -r tree cp && rm -rf cp
cp_ms=$(best_of_3 clear_copy cp -r tree cp)
rm -rf cp
git_n_ms=$(best_of_3 clear_clone git_checkout "$cores")
git_1_ms=$(best_of_3 clear_clone git_checkout 1)
clear_clone
git_kib=$(peak_kib git -C clone -c checkout.workers="$cores" checkout -qf HEAD)
clear_clone  # git's files would otherwise keep 1 GiB of page cache from the next runs
warm_ms=$("$bench" warm "$work")
serial_ms=$("$bench" warm "$work" serial)
warm_kib=$(peak_kib "$bench" warm "$work")
cold_ms=$("$bench" cold "$work" 2>"$work/cold.err")
cold_kib=$(sed -n 's/^checkout_peak_kib=//p' "$work/cold.err")

data="$work/data.bin"
[ -f "$data" ] || head -c $((1 << 30)) /dev/urandom >"$data"
b3sum "$data" >/dev/null
b3_ms=$(best_of_3 no_reset b3sum "$data")
hash_ms=$(QZ_BENCH_DATA="$data" "$store_bench" --benchmark_filter=BM_ChunkHash1GiB \
  --benchmark_format=csv 2>/dev/null |
  awk -F, 'index($1, "\"BM_ChunkHash1GiB/") == 1 { printf "%d\n", $3 + 0.5 }' | tail -1)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
row() { printf '%-52s %10s\n' "$1" "$2"; }
row "warm checkout (checkout_files), ms" "$warm_ms"
row "  one file after the other (materialize_file), ms" "$serial_ms"
row "cp -r, ms" "$cp_ms"
row "git checkout, workers=$cores, ms" "$git_n_ms"
row "git checkout, workers=1, ms" "$git_1_ms"
row "cold checkout over loopback, ms" "$cold_ms"
row "chunk_hash 1 GiB in 1 MiB chunks, ms" "$hash_ms"
row "b3sum 1 GiB, ms" "$b3_ms"
row "peak memory warm checkout, MiB" "$((warm_kib / 1024))"
row "peak memory git checkout, MiB" "$((git_kib / 1024))"
row "peak memory cold checkout (beyond the server), MiB" "$((cold_kib / 1024))"
echo "ratios (goal):"
row "  warm / git workers=$cores (<= 0.5)" "$(ratio "$warm_ms" "$git_n_ms")"
row "  warm / git workers=1" "$(ratio "$warm_ms" "$git_1_ms")"
row "  warm / cp -r (<= 1.0)" "$(ratio "$warm_ms" "$cp_ms")"
row "  cold / warm (<= 2.0)" "$(ratio "$cold_ms" "$warm_ms")"
row "  hashing throughput / b3sum's (>= 0.9)" "$(ratio "$b3_ms" "$hash_ms")"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "summary cores=$cores warm_ms=$warm_ms serial_ms=$serial_ms cp_ms=$cp_ms" \
  "git_n_ms=$git_n_ms git_1_ms=$git_1_ms cold_ms=$cold_ms hash_ms=$hash_ms b3_ms=$b3_ms" \
  "warm_kib=$warm_kib git_kib=$git_kib cold_kib=$cold_kib"

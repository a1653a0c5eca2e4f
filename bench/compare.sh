#!/usr/bin/env bash
# Every side-by-side figure of the job road in one run: builds Release in its own folder
# (clang-19), runs the benchmark scripts and programs one after another and prints their
# ratios as one table, with the goals where there are any:
#   checkout      warm vs git checkout (workers = cores and 1) and cp -r, cold vs warm,
#                 peak memory vs git's                        (checkout_side_by_side.sh)
#   hashing       chunk_hash of 1 GiB in 1 MiB chunks vs b3sum (checkout_side_by_side.sh)
#   masking       pump + masking vs cat and sed, peak memory   (step_output_side_by_side.sh)
#   upload        upload_outputs vs a raw loopback TCP copy    (upload_side_by_side.sh)
#   pattern set   128 globs as one set vs one at a time        (qz_pattern_set_bench)
#   idle session  resident memory and CPU of an idle runner    (idle_session.sh)
#   oversized     peak memory while a 256 MiB message is refused (oversized_message.sh)
# Each benchmark's whole output is kept in <work>/logs; the table is read from the
# "summary" line each one ends with. The machine's load average is printed before and
# after, as the figures depend on it.
#
# Usage: bench/compare.sh [--quick] [--build DIR] [--work DIR]
#   --quick   smaller inputs and one run per time instead of the best of three: upload of
#             256 MiB, 128 MiB of step output, 10 s idle (the checkout tree, the hashed
#             1 GiB and the 256 MiB message keep their sizes)
#   --build   the build folder (default build-release)
#   --work    where inputs are generated and kept between runs (default /tmp/qz-compare)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

quick=0
build="build-release"
work=/tmp/qz-compare
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --build) build=${2:?--build needs a folder}; shift ;;
    --work) work=${2:?--work needs a folder}; shift ;;
    *) echo "compare.sh: unknown argument '$1' (see the usage at the top of the script)" >&2
       exit 2 ;;
  esac
  shift
done
if [ "$quick" = 1 ]; then
  runs=1 upload_mib=256 log_mib=128 idle_s=10
else
  runs=3 upload_mib=1024 log_mib=1024 idle_s=60
fi
oversized_mib=256
mkdir -p "$work/logs"
build=$(realpath -m "$build")
work=$(realpath "$work")
logs="$work/logs"

# The Release build, configured once in its own folder.
if [ ! -f "$build/build.ninja" ]; then
  launcher=()
  command -v ccache >/dev/null &&
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 "${launcher[@]}" >/dev/null
fi
echo "building Release in $build" >&2
cmake --build "$build" -j "${QZ_BUILD_JOBS:-6}" --target qz-runner checkout_bench \
  qz_store_bench step_output_bench upload_bench qz_pattern_set_bench idle_session_server \
  oversized_message_server >"$logs/build.log" 2>&1 ||
  { tail -n 30 "$logs/build.log" >&2; exit 1; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date +%s)
bench() {  # bench <name> <command...>: runs one benchmark into logs/<name>.log
  local name=$1 t0
  t0=$(date +%s)
  shift
  echo "running $name (log: $logs/$name.log)" >&2
  if ! QZ_BENCH_RUNS=$runs "$@" >"$logs/$name.log" 2>&1; then
    echo "$name failed:" >&2
    tail -n 20 "$logs/$name.log" >&2
    exit 1
  fi
  echo "  $(( $(date +%s) - t0 )) s" >&2
}
bench checkout bench/checkout_side_by_side.sh "$build" "$work/checkout"
bench masking env QZ_BENCH_LOG_MIB="$log_mib" bench/step_output_side_by_side.sh "$build" \
  "$work/step-output"
bench upload bench/upload_side_by_side.sh "$upload_mib" "$build" "$work/upload"
bench pattern_set "$build/bench/qz_pattern_set_bench"
bench idle bench/idle_session.sh "$idle_s" "$build"
bench oversized bench/oversized_message.sh "$oversized_mib" "$build"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

get() {  # get <benchmark> <key>: a figure of the benchmark's summary line
  local value
  value=$(awk -v key="$2" '$1 == "summary" {
      for (i = 2; i <= NF; i++) { n = index($i, "="); if (substr($i, 1, n - 1) == key) v = substr($i, n + 1) }
    } END { print v }' "$logs/$1.log")
  [ -n "$value" ] || { echo "compare.sh: no $2 in the summary of $1" >&2; exit 1; }
  echo "$value"
}
calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }
# row <what> <figure> [<goal text> <awk test of the figure as f>]
row() {
  local met=""
  if [ -n "${4:-}" ]; then
    met=$(awk -v f="$2" "BEGIN { print (($4) ? \"met\" : \"NOT met\") }")
  fi
  printf '%-50s %10s   %-10s %s\n' "$1" "$2" "${3:-}" "$met"
}

cores=$(get checkout cores)
warm=$(get checkout warm_ms)
echo
echo "qz-runner side by side (Release, $cores cores, $([ $quick = 1 ] && echo quick || echo full) sizes)"
echo "load average before: $load_before, after: $load_after; took $(( $(date +%s) - started )) s"
printf '%-50s %10s   %-10s %s\n' "" "figure" "goal" ""
row "checkout: warm / git checkout, workers=$cores" "$(calc "$warm / $(get checkout git_n_ms)")" \
  "<= 0.5" "f <= 0.5"
row "checkout: warm / git checkout, workers=1" "$(calc "$warm / $(get checkout git_1_ms)")"
row "checkout: warm / cp -r" "$(calc "$warm / $(get checkout cp_ms)")" "<= 1.0" "f <= 1.0"
row "checkout: cold over loopback / warm" "$(calc "$(get checkout cold_ms) / $warm")" \
  "<= 2.0" "f <= 2.0"
row "checkout: warm, ms" "$warm"
row "checkout: peak memory warm / git's" \
  "$(calc "$(get checkout warm_kib) / $(get checkout git_kib)")"
row "checkout: peak memory warm, MiB" "$(( $(get checkout warm_kib) / 1024 ))"
row "hashing 1 GiB: throughput / b3sum's" \
  "$(calc "$(get checkout b3_ms) / $(get checkout hash_ms)")" ">= 0.9" "f >= 0.9"
cat_ms=$(get masking cat_ms)
row "masking $log_mib MiB, 10 secrets: time / cat's" \
  "$(calc "$(get masking pump10_ms) / $cat_ms")" "<= 10" "f <= 10"
row "masking, 10 secrets, 2nd thread: time / cat's" \
  "$(calc "$(get masking pump10t_ms) / $cat_ms")"
row "masking, 10 secrets: throughput / sed's" \
  "$(calc "$(get masking sed_ms) / $(get masking pump10_ms)")"
row "masking: peak memory, MiB (256 MiB one line)" \
  "$(( $(get masking rss_kib) / 1024 )) ($(( $(get masking long_rss_kib) / 1024 )))"
row "upload $upload_mib MiB: throughput / raw TCP's" "$(get upload ratio)" ">= 0.7" "f >= 0.7"
row "pattern set: one at a time time / set's" "$(get pattern_set ratio)"
row "idle session ${idle_s} s: resident memory, MiB" "$(( $(get idle rss_kib) / 1024 ))"
row "idle session ${idle_s} s: CPU, % of one core" \
  "$(calc "100 * $(get idle cpu_ticks) / $(get idle hz) / $(get idle seconds)")"
row "oversized $oversized_mib MiB message: peak memory, MiB" \
  "$(( $(get oversized peak_kib) / 1024 ))" "< 64" "f < 64"

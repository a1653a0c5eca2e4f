#!/usr/bin/env bash
# Runs the step output road (a step process writing a file, the pump, masking, a bounded
# queue drained as the session drains it) next to cat and sed on the same 1 GiB of
# build-log text, and prints the times as ratios to cat's:
#   cat FILE > /dev/null
#   sed with the same 10 replacements, into /dev/null
#   pump + masking with 0 and with 10 secrets (draining on the pump's thread, and on a
#   second thread as in the runner)
# and the peak resident memory, also for a stream without any line end.
# First it checks on 64 MiB that the pump's masked text is exactly sed's output.
# QZ_BENCH_LOG_MIB sets the size of the text (default 1024 MiB). The last line,
# "summary key=value ...", holds the figures for bench/compare.sh.
# Usage: bench/step_output_side_by_side.sh [build folder] [work folder]
set -euo pipefail
build=${1:-build}
work=${2:-$(mktemp -d /tmp/qz-step-output-bench.XXXXXX)}
bench="$build/bench/step_output_bench"
[ -x "$bench" ] || { echo "missing $bench (build first)" >&2; exit 1; }
mkdir -p "$work"
echo "work folder: $work"

log_mib=${QZ_BENCH_LOG_MIB:-1024}
data="$work/log-${log_mib}m.txt"
[ -f "$data" ] || "$bench" generate "$data" "$log_mib"
sed_script=()
while read -r secret; do sed_script+=(-e "s/$secret/***/g"); done < <("$bench" secrets)

# The masked text must be sed's, byte for byte.
small="$work/log-64m.txt"
[ -f "$small" ] || "$bench" generate "$small" 64
"$bench" pump "$small" 10 "$work/pumped.txt" >/dev/null
sed "${sed_script[@]}" "$small" >"$work/sed.txt"
cmp -s "$work/pumped.txt" "$work/sed.txt" || { echo "pump output differs from sed" >&2; exit 1; }
rm -f "$work/pumped.txt" "$work/sed.txt"

source "$(dirname "$0")/best_ms.sh"
cat_to_null() { cat "$data" >/dev/null; }
sed_to_null() { sed "${sed_script[@]}" "$data" >/dev/null; }
pump_one() { "$bench" pump "$data" "$1"; }
pump_two() { QZ_BENCH_TWO_THREADS=1 "$bench" pump "$data" "$1"; }

cat_to_null  # warm the page cache
cat_ms=$(best_ms cat_to_null)
pump0_ms=$(best_ms pump_one 0)
pump10_ms=$(best_ms pump_one 10)
pump0t_ms=$(best_ms pump_two 0)
pump10t_ms=$(best_ms pump_two 10)
rss_kib=$("$bench" pump "$data" 10 | awk '{ print $8 }')
# Resident memory with no line end at all: 256 MiB in one line.
long="$work/one-line-256m.txt"
[ -f "$long" ] || head -c $((256 << 20)) /dev/zero | tr '\0' a >"$long"
long_rss_kib=$("$bench" pump "$long" 10 | awk '{ print $8 }')
sed_start=$(date +%s%N)
sed_to_null
sed_ms=$(( ($(date +%s%N) - sed_start) / 1000000 ))

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a / b }'; }
row() { printf '%-52s %8s ms %7s x cat\n' "$1" "$2" "$(ratio "$2" "$cat_ms")"; }
row "cat into /dev/null" "$cat_ms"
row "sed, 10 replacements, into /dev/null (one run)" "$sed_ms"
row "pump + masking, 0 secrets, drained on its thread" "$pump0_ms"
row "pump + masking, 10 secrets, drained on its thread" "$pump10_ms"
row "pump + masking, 0 secrets, drained on a 2nd thread" "$pump0t_ms"
row "pump + masking, 10 secrets, drained on a 2nd thread" "$pump10t_ms"
printf '%-52s %8s x pump+masking (10 secrets)\n' "sed time" "$(ratio "$sed_ms" "$pump10_ms")"
printf '%-52s %8s KiB\n' "peak resident memory, pump with 10 secrets" "$rss_kib"
printf '%-52s %8s KiB\n' "  the same for 256 MiB in a single line" "$long_rss_kib"
echo "summary log_mib=$log_mib cat_ms=$cat_ms sed_ms=$sed_ms pump0_ms=$pump0_ms" \
  "pump10_ms=$pump10_ms pump0t_ms=$pump0t_ms pump10t_ms=$pump10t_ms rss_kib=$rss_kib" \
  "long_rss_kib=$long_rss_kib"

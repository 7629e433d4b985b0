#!/usr/bin/env bash
# Two builds of compression_throughput_bench side by side in one run: ROUNDS (default 5)
# alternating rounds on one pinned core (CPU, default 2), each round one measurement of
# the content strategy on every message per build; medians per build and their ratio.
#   bench/compression/compare.sh path/to/baseline/compression_throughput_bench \
#                                path/to/candidate/compression_throughput_bench
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib/common.sh
require_tools taskset awk sort

[[ $# -eq 2 && -x "$1" && -x "$2" ]] || { echo "usage: ${0##*/} BASELINE CANDIDATE" >&2; exit 1; }
cpu=${CPU:-2}
rounds=${ROUNDS:-5}

for round in $(seq "$rounds"); do
  for build in baseline candidate; do
    bin=$1
    [[ $build == candidate ]] && bin=$2
    taskset -c "$cpu" "$bin" --benchmark_filter='BM_Content' --benchmark_format=csv 2>/dev/null |
      awk -F, -v build="$build" -v round="$round" '$1 ~ /^"BM_Content\// {
        label = $8; gsub(/"/, "", label); print build, label, $6 / 1e9 }' >>"$work/rates"
  done
done

echo "content strategy, 2 MiB messages, cpu $cpu, $rounds alternating rounds, medians (GB/s)"
printf '%-8s %10s %10s %7s\n' message baseline candidate ratio
for label in source corpus prose; do
  median() { awk -v b="$1" -v l="$label" '$1 == b && $2 == l { print $3 }' "$work/rates" | sort -g |
    awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
  base=$(median baseline)
  cand=$(median candidate)
  awk -v l="$label" -v b="$base" -v c="$cand" 'BEGIN { printf "%-8s %10.2f %10.2f %7.2f\n", l, b, c, c / b }'
done

#!/usr/bin/env bash
# The compression benchmark, both strategies side by side in one run:
#  1. the corpus of tests/data/compression/: bytes and lines removed per item and in
#     total, and whether each item still carries its question and its error line;
#  2. tokens removed per item and in total, counted with the o200k and cl100k
#     vocabularies (js-tiktoken, installed with npm into build/bench/tokenizer);
#  3. throughput on 2 MiB messages, one core (CPU, default 2), REPETITIONS (default 5)
#     in random interleaving, medians and the content/head ratio.
#   bench/compression/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/lib/common.sh
require_tools node npm taskset

cpu=${CPU:-2}
repetitions=${REPETITIONS:-5}
cmake --preset bench >/dev/null
cmake --build --preset bench -j 6 --target compression_corpus_report compression_throughput_bench >/dev/null
bin=build/bench/bench/compression

echo "== corpus: bytes and lines removed, question (q) and error line (e) kept"
"$bin/compression_corpus_report" tests/data/compression "$work/texts"

echo
echo "== corpus: tokens removed"
tokenizer=build/bench/tokenizer
if [[ ! -d "$tokenizer/node_modules/js-tiktoken" ]]; then
  mkdir -p "$tokenizer"
  npm install --silent --no-audit --no-fund --prefix "$tokenizer" js-tiktoken@1.0.21 >/dev/null
fi
NODE_PATH="$tokenizer/node_modules" node bench/compression/count_tokens.mjs "$work/texts"

echo
echo "== throughput on 2 MiB messages (cpu $cpu, $repetitions repetitions, medians)"
taskset -c "$cpu" "$bin/compression_throughput_bench" --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null | awk -F, '
    $1 ~ /_median"$/ {
      name = $1; gsub(/"/, "", name); split(name, p, "/"); kind = p[2]; sub(/_median/, "", kind)
      label = $8; gsub(/"/, "", label)
      gbps[p[1] "/" kind] = $6 / 1e9; labels[kind] = label
    }
    END {
      printf "%-8s %12s %12s %8s\n", "message", "head GB/s", "content GB/s", "ratio"
      for (k = 0; k <= 2; k++) {
        h = gbps["BM_Head/" k]; c = gbps["BM_Content/" k]
        printf "%-8s %12.2f %12.2f %8.2f\n", labels[k], h, c, c / h
      }
    }'

// Throughput of both compression strategies on 2 MiB messages, side by side:
// source-like lines (the head cut's own benchmark text), the corpus of realistic
// pastes repeated, and prose only (nothing for the content strategy to shorten).
//   compression_throughput_bench --benchmark_filter=... (see bench/compression/run.sh)

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pipeline/compression/content.hpp"
#include "pipeline/context_compressor.hpp"

namespace {

constexpr std::size_t kMessageBytes = std::size_t{2} << 20;

std::string repeat_to(const std::string& unit) {
  std::string text;
  text.reserve(kMessageBytes + unit.size());
  while (text.size() < kMessageBytes) text += unit;
  return text;
}

std::string corpus_text() {
  const std::filesystem::path dir = std::filesystem::path(QUORVANE_SOURCE_DIR) / "tests/data/compression";
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".txt") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    all += text.str() + "\n";
  }
  return repeat_to(all);
}

const std::string& message(int kind) {
  static const std::string source = repeat_to("    value = compute(alpha, beta) + offset; // keep going\n");
  static const std::string corpus = corpus_text();
  static const std::string prose =
      repeat_to("The sync service polls the upstream every thirty seconds and applies what changed.\n");
  return kind == 0 ? source : kind == 1 ? corpus : prose;
}

const char* label(int kind) { return kind == 0 ? "source" : kind == 1 ? "corpus" : "prose"; }

void BM_Head(benchmark::State& state) {
  const std::string& text = message(static_cast<int>(state.range(0)));
  const quorvane::pipeline::ContextCompressor compressor{quorvane::config::TextCompressionConfig{}};
  for (auto _ : state) {
    std::string out = compressor.compress(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(label(static_cast<int>(state.range(0))));
}

void BM_Content(benchmark::State& state) {
  const std::string& text = message(static_cast<int>(state.range(0)));
  quorvane::config::TextCompressionConfig config;
  config.strategy = "content";
  for (auto _ : state) {
    quorvane::pipeline::compression::WorkCount work;
    auto out = quorvane::pipeline::compression::shorten_text(text, config, work);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(label(static_cast<int>(state.range(0))));
}

BENCHMARK(BM_Head)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Content)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

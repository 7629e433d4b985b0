// Throughput of the in-memory request stages on a 2 MiB user message (the
// largest body the server accepts), ASCII and non-ASCII.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "intent/keyword_classifier.hpp"
#include "pipeline/context_compressor.hpp"
#include "types/chat.hpp"

namespace {

using quorvane::types::ChatMessage;
using quorvane::types::MessageRole;

// 2 << 20 is 2,097,152 bytes. make_message treats it as a minimum, so the text may run slightly
// over.
constexpr std::size_t kMessageBytes = std::size_t{2} << 20;

// Lines of source-like text with no key phrase, so the classifier reads to the end.
std::string make_message(bool ascii) {
  const std::string line = ascii ? "    value = compute(alpha, beta) + offset; // keep going\n"
                                 : "    größe = berechne(α, β) + versatz; // weiter so, ça va\n";
  std::string text;
  // The loop stops at the first whole line that reaches the target, so the overshoot is less than
  // one line and this reservation avoids regrowth. The 57-byte ASCII line is appended 36,793
  // times, giving 2,097,201 bytes.
  text.reserve(kMessageBytes + line.size());
  while (text.size() < kMessageBytes) text += line;
  return text;
}

// Argument 1 selects the ASCII text and 0 the non-ASCII one. The text and compressor are built
// before the loop, so only compress() and the lifetime of its result are timed.
void BM_Compress(benchmark::State& state) {
  const std::string text = make_message(state.range(0) != 0);
  const quorvane::pipeline::ContextCompressor compressor{quorvane::config::TextCompressionConfig{}};
  for (auto _ : state) {
    std::string out = compressor.compress(text);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts input bytes, so a shortened output does not change the rate's basis.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.SetLabel(state.range(0) != 0 ? "ascii" : "non-ascii");
}

void BM_CompressWithinLimit(benchmark::State& state) {
  const std::string text = make_message(true);
  quorvane::config::TextCompressionConfig config;
  // The ASCII message has 36,793 lines, far below this limit.
  config.max_files_in_listing = 1'000'000;  // nothing cut: a plain copy after counting
  const quorvane::pipeline::ContextCompressor compressor{config};
  for (auto _ : state) {
    std::string out = compressor.compress(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_ClassifyFast(benchmark::State& state) {
  const std::vector<ChatMessage> messages{
      {MessageRole::User, make_message(state.range(0) != 0), std::nullopt, std::nullopt}};
  for (auto _ : state) {
    auto result = quorvane::intent::classify_by_keywords(messages);
    benchmark::DoNotOptimize(result);
  }
  // Uses the nominal size, which the real text exceeds by less than one line (49 bytes for ASCII).
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kMessageBytes));
  state.SetLabel(state.range(0) != 0 ? "ascii" : "non-ascii");
}

BENCHMARK(BM_Compress)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
// Takes no Arg because the function never reads state.range and always uses ASCII text.
BENCHMARK(BM_CompressWithinLimit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClassifyFast)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

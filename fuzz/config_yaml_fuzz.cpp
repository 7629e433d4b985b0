// Reads arbitrary bytes as a configuration document. Reading must never crash,
// must not write to stderr, and must give the same answer twice. "The same" counts
// NaN (`temperature: .NAN`) as equal to NaN: the records' == cannot.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

namespace {

using quorvane::config::Config;

// Every float setting; both copies get 0 where both read NaN, so that == compares
// everything else. A float setting missing here makes the fuzzer stop on `.nan`.
void clear_shared_nans(Config& a, Config& b) {
  const auto clear = [](float& x, float& y) {
    if (std::isnan(x) && std::isnan(y)) x = y = 0.0F;
  };
  clear(a.llm.temperature, b.llm.temperature);
  clear(a.llm.top_p, b.llm.top_p);
  clear(a.llm.repeat_penalty, b.llm.repeat_penalty);
  clear(a.routing.confidence_threshold, b.routing.confidence_threshold);
  clear(a.image_pipeline.ocr_fallback_threshold, b.image_pipeline.ocr_fallback_threshold);
  clear(a.cache.similarity_threshold, b.cache.similarity_threshold);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = Config::from_yaml(text);
  auto second = Config::from_yaml(text);
  if (first.has_value() != second.has_value()) std::abort();
  if (first) {
    (void)first->validate();
    clear_shared_nans(*first, *second);
    if (!(*first == *second)) std::abort();
  } else if (first.error().display() != second.error().display()) {
    std::abort();
  }
  return 0;
}

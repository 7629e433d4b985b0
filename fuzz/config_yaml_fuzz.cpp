// Reads arbitrary bytes as a configuration document. Reading must never crash,
// must not write to stderr, and must give the same answer twice.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = quorvane::config::Config::from_yaml(text);
  const auto second = quorvane::config::Config::from_yaml(text);
  if (first.has_value() != second.has_value()) std::abort();
  if (first) {
    if (!(*first == *second)) std::abort();
    (void)first->validate();
  } else if (first.error().display() != second.error().display()) {
    std::abort();
  }
  return 0;
}

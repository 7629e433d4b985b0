#include "types/intent.hpp"

#include <array>
#include <cstddef>

#include "types/unicode.hpp"

namespace quorvane::types {
namespace {

struct IntentWord {
  Intent intent;
  std::string_view word;
};

// In enumerator order, so a value's word is found by its index.
constexpr std::array<IntentWord, 9> kIntentWords{{
    {Intent::Shell, "SHELL"},
    {Intent::SimpleCode, "SIMPLE_CODE"},
    {Intent::Debug, "DEBUG"},
    {Intent::Architecture, "ARCHITECTURE"},
    {Intent::Exploration, "EXPLORATION"},
    {Intent::Review, "REVIEW"},
    {Intent::Meta, "META"},
    {Intent::Vision, "VISION"},
    {Intent::Unknown, "UNKNOWN"},
}};

constexpr std::array<std::string_view, 4> kRouteWords{
    "local_only",
    "local_then_remote",
    "remote_only",
    "cached",
};

constexpr IntentWord kSimpleCodeAlias{Intent::SimpleCode, "SIMPLECODE"};

constexpr bool words_follow_enumerators() {
  for (std::size_t i = 0; i < kIntentWords.size(); ++i) {
    if (static_cast<std::size_t>(kIntentWords[i].intent) != i) return false;
  }
  return true;
}
static_assert(words_follow_enumerators());

// Upper-casing never removes a code point and a code point takes at most four
// bytes, so a text longer than this cannot map onto the longest word.
constexpr std::size_t kMaxMatchableBytes = 4 * std::string_view("ARCHITECTURE").size();

}  // namespace

std::string_view to_string(Intent intent) noexcept {
  const auto index = static_cast<std::size_t>(intent);
  return index < kIntentWords.size() ? kIntentWords[index].word : kIntentWords.back().word;
}

std::string_view to_string(Route route) noexcept {
  const auto index = static_cast<std::size_t>(route);
  return index < kRouteWords.size() ? kRouteWords[index] : kRouteWords.back();
}

Intent intent_from_str(std::string_view text) {
  if (text.empty() || text.size() > kMaxMatchableBytes) return Intent::Unknown;
  const std::string upper = to_upper(text);
  for (const IntentWord& entry : kIntentWords) {
    if (upper == entry.word) return entry.intent;
  }
  if (upper == kSimpleCodeAlias.word) return kSimpleCodeAlias.intent;
  return Intent::Unknown;
}

}  // namespace quorvane::types

#pragma once
// From a raw match to a secret: narrowing to the secret's extent, the edge test and
// the per-rule checks. Pure functions over the scanned text.

#include <cstddef>
#include <optional>
#include <string_view>

#include "guard/rules.hpp"

namespace quorvane::guard {

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last byte
};

// The secret inside the match [begin, end) of `rule`, widened to whole UTF-8
// characters, or nothing when the rule's edge or check rejects it.
std::optional<Span> secret_in_match(const Rule& rule, std::string_view text, Span match);

// Shannon entropy of the bytes, in bits per byte.
double shannon_entropy(std::string_view bytes);

}  // namespace quorvane::guard

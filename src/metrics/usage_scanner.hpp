#pragma once
// Finds the token counts of an answer's "usage" object in text that passes by in
// pieces (a whole JSON answer, or the events of a stream with include_usage) without
// keeping the text: only a "usage" member cut by a piece boundary is carried over, at
// most kMaxCarry bytes. A member "usage" whose value is not an object (null in the
// chunks before the last) is passed over; the last object seen wins.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::metrics {

struct TokenUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

class UsageScanner {
 public:
  static constexpr std::size_t kMaxCarry = 1024;

  void feed(std::string_view piece);
  // The last complete usage object seen so far.
  const std::optional<TokenUsage>& usage() const { return usage_; }

 private:
  // Scans text that starts with nothing carried; returns where an unfinished
  // "usage" member starts (npos when none).
  std::size_t scan(std::string_view text);

  std::string carry_;
  std::optional<TokenUsage> usage_;
};

// The usage object of one whole text (a JSON answer body).
std::optional<TokenUsage> find_usage(std::string_view text);

}  // namespace quorvane::metrics

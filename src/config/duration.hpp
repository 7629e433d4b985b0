#pragma once
// A configured count of seconds, minutes or milliseconds as a duration. Counts past
// kLongestCount mean "practically forever" and are capped there, which keeps the
// clock arithmetic (now + duration) from overflowing.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace quorvane::config {

inline constexpr std::uint64_t kLongestCount = 1'000'000'000;

template <class Duration>
constexpr Duration configured(std::uint64_t count) {
  return Duration(static_cast<typename Duration::rep>(std::min(count, kLongestCount)));
}

}  // namespace quorvane::config

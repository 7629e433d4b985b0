/*
 * Checks on a hand-moved clock that WarnThrottle admits one call per window and then reports how
 * many it refused since the last.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "cache/warn_throttle.hpp"

namespace quorvane::cache {
namespace {

using namespace std::chrono_literals;

TEST(WarnThrottle, OnePerWindowWithTheCountHeldBack) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  WarnThrottle throttle(1min, [&] { return now; });
  EXPECT_EQ(throttle.admit(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(throttle.admit(), std::nullopt);
  now += 59s;
  EXPECT_EQ(throttle.admit(), std::nullopt);
  now += 1s;
  EXPECT_EQ(throttle.admit(), std::optional<std::uint64_t>(2));  // the two held back
  EXPECT_EQ(throttle.admit(), std::nullopt);
  // Ten idle windows add nothing: only the one refused call is reported.
  now += 10min;
  EXPECT_EQ(throttle.admit(), std::optional<std::uint64_t>(1));
}

}  // namespace
}  // namespace quorvane::cache

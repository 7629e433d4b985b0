#pragma once
// At most one warning per window for a failure that repeats on every request (a cache
// server that is down, an embeddings endpoint that fails): the first one is written,
// the rest of the window only counted, and the count goes with the next one written.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace quorvane::cache {

class WarnThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit WarnThrottle(std::chrono::steady_clock::duration window = std::chrono::minutes(1),
                        Clock clock = std::chrono::steady_clock::now)
      : window_(window), clock_(std::move(clock)) {}

  // When a warning may be written now: how many were held back since the last one.
  // Safe from several threads (one of them wins a window).
  std::optional<std::uint64_t> admit() {
    const auto now = clock_().time_since_epoch().count();
    auto last = last_.load(std::memory_order_relaxed);
    if (last != kNever && now - last < window_.count()) {
      suppressed_.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    if (!last_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
      suppressed_.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    return suppressed_.exchange(0, std::memory_order_relaxed);
  }

 private:
  static constexpr std::int64_t kNever = INT64_MIN;
  std::chrono::steady_clock::duration window_;
  Clock clock_;
  std::atomic<std::int64_t> last_{kNever};
  std::atomic<std::uint64_t> suppressed_{0};
};

}  // namespace quorvane::cache

#pragma once
// A fixed-bucket histogram of durations, one per worker shard: observing is a
// bucket search over a dozen bounds and two relaxed increments on the worker's own
// cache lines. Shards are summed at scrape.

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvane::metrics {

// Upper bounds in seconds, ascending; the +Inf bucket is implied.
inline constexpr std::array<double, 14> kLocalModelBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                          0.25,  0.5,    1,     2.5,  5,     10,   30};
inline constexpr std::array<double, 16> kUpstreamBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                        0.5,   1,      2.5,   5,    10,    30,   60,  120};
inline constexpr std::array<double, 13> kOverheadBounds{1e-5,   2.5e-5, 5e-5,   1e-4, 2.5e-4, 5e-4, 1e-3,
                                                        2.5e-3, 5e-3,   1e-2,   2.5e-2, 5e-2, 0.1};

// Summed counts: counts[i] for bucket i (not cumulative), the last one +Inf.
struct HistogramTotals {
  std::span<const double> bounds;
  std::array<std::uint64_t, 17> counts{};
  std::uint64_t count = 0;
  std::uint64_t sum_nanos = 0;
};

template <std::size_t N>
class Histogram {
 public:
  explicit Histogram(const std::array<double, N>& bounds) : bounds_(bounds) {
    for (std::size_t i = 0; i < N; ++i) nanos_[i] = static_cast<std::uint64_t>(std::llround(bounds[i] * 1e9));
  }

  void observe(std::chrono::nanoseconds elapsed) {
    const auto nanos = static_cast<std::uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count());
    std::size_t bucket = 0;
    while (bucket < N && nanos > nanos_[bucket]) ++bucket;
    counts_[bucket].fetch_add(1, std::memory_order_relaxed);
    sum_nanos_.fetch_add(nanos, std::memory_order_relaxed);
  }

  void add_to(HistogramTotals& totals) const {
    totals.bounds = bounds_;
    for (std::size_t i = 0; i <= N; ++i) {
      const std::uint64_t n = counts_[i].load(std::memory_order_relaxed);
      totals.counts[i] += n;
      totals.count += n;
    }
    totals.sum_nanos += sum_nanos_.load(std::memory_order_relaxed);
  }

 private:
  static_assert(N + 1 <= std::tuple_size_v<decltype(HistogramTotals::counts)>);
  std::span<const double> bounds_;
  std::array<std::uint64_t, N> nanos_{};
  std::array<std::atomic<std::uint64_t>, N + 1> counts_{};
  std::atomic<std::uint64_t> sum_nanos_{0};
};

}  // namespace quorvane::metrics

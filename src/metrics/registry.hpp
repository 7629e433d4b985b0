#pragma once
// The process-wide metrics: one shard per worker (each worker counts into its own),
// a few process-wide gauges, and the scrape that sums the shards into the
// Prometheus text format.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "metrics/shard.hpp"

namespace quorvane::metrics {

// What a scrape reads from outside the shards at that moment.
struct ScrapeExtras {
  std::uint64_t console_lines_dropped = 0;
  std::optional<std::uint64_t> file_lines_dropped;  // none: no log file
  bool local_model_skipped = false;
  // What the response cache holds, as its backend last counted it.
  std::uint64_t cache_entries = 0;
  std::uint64_t cache_bytes = 0;
};

class Registry {
 public:
  using Clock = std::chrono::steady_clock;

  // `guard_rules`: the ids the guard can report (its compiled rules), the only values
  // of the findings' rule label. `version`: the build_info label.
  Registry(std::vector<std::string> guard_rules, std::string version, Clock::time_point started = Clock::now());

  // A new shard for one worker; it lives as long as the registry. Called at start-up.
  Shard& add_shard();

  // Every family in the text exposition format 0.0.4, shards summed now.
  std::string scrape(const ScrapeExtras& extras, Clock::time_point now = Clock::now()) const;

  // The shards' sums, for the scrape and for tests.
  template <class Read>
  std::uint64_t sum(Read read) const {
    std::lock_guard lock(mutex_);
    std::uint64_t total = 0;
    for (const auto& shard : shards_) total += read(*shard).load(std::memory_order_relaxed);
    return total;
  }
  template <class Read>
  HistogramTotals sum_histogram(Read read) const {
    std::lock_guard lock(mutex_);
    HistogramTotals totals;
    for (const auto& shard : shards_) read(*shard).add_to(totals);
    return totals;
  }
  const std::vector<std::string>& guard_rules() const { return guard_rules_; }
  const std::string& version() const { return version_; }
  Clock::time_point started() const { return started_; }

 private:
  const std::vector<std::string> guard_rules_;
  const std::string version_;
  const Clock::time_point started_;
  // Held only while a shard is added (start-up) or a scrape sums; never by a worker counting.
  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<Shard>> shards_;
};

}  // namespace quorvane::metrics

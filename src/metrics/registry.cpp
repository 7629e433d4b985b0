/*
 * Hands out shards that share the registry's rule order, which the scrape relies on.
 */
#include "metrics/registry.hpp"

namespace quorvane::metrics {

Registry::Registry(std::vector<std::string> guard_rules, std::string version, Clock::time_point started)
    : guard_rules_(std::move(guard_rules)), version_(std::move(version)), started_(started) {}

Shard& Registry::add_shard() {
  // These views point into guard_rules_, which is const and destroyed after the shards.
  std::vector<std::string_view> rules(guard_rules_.begin(), guard_rules_.end());
  std::lock_guard lock(mutex_);
  return *shards_.emplace_back(std::make_unique<Shard>(std::move(rules)));
}

}  // namespace quorvane::metrics

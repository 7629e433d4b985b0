/*
 * Sizes the guard's counters and finds a finding's cell by searching the rule ids.
 */
#include "metrics/shard.hpp"

#include <algorithm>

namespace quorvane::metrics {

Shard::Shard(std::vector<std::string_view> rules)
    : guard_rules(std::move(rules)), guard_findings(guard_rules.size() * kGuardActionNames.size()) {}

void Shard::guard_finding(std::string_view rule, GuardAction action, std::uint64_t findings) {
  const auto found = std::ranges::find(guard_rules, rule);
  if (found == guard_rules.end()) return;
  const auto row = static_cast<std::size_t>(found - guard_rules.begin());
  bump(guard_findings[row * kGuardActionNames.size() + index(action)], findings);
}

}  // namespace quorvane::metrics

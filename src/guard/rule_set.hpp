#pragma once
// The rules a guard section asks for, checked: the selected built-in rules in table
// order, then the extra patterns in the order written.

#include <expected>
#include <vector>

#include "config/config.hpp"
#include "guard/rules.hpp"

namespace quorvane::guard {

// Fails on an unknown rule id, or an extra pattern id that is empty, holds other
// characters than [A-Za-z0-9._-], or repeats an id already in the set.
std::expected<std::vector<Rule>, ConfigError> select_rules(const config::GuardConfig& config);

}  // namespace quorvane::guard

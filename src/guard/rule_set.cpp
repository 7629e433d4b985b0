/*
 * Builds the rule list for a guard, built-in rules first and configured extra patterns after them,
 * stopping with a validation error at the first bad id.
 */
#include "guard/rule_set.hpp"

#include <algorithm>

namespace quorvane::guard {

namespace {

bool is_id_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
         c == '_' || c == '.';
}

std::unexpected<ConfigError> invalid(std::string message) {
  return std::unexpected(ConfigError::validation(std::move(message)));
}

}  // namespace

std::expected<std::vector<Rule>, ConfigError> select_rules(const config::GuardConfig& config) {
  std::vector<Rule> rules;
  if (config.rules) {
    for (const std::string& id : *config.rules) {
      if (find_builtin_rule(id) == nullptr) return invalid("guard.rules: unknown rule id `" + id + "`");
    }
  }
  for (const Rule& rule : builtin_rules()) {
    // No list selects every built-in rule, an empty list none. Built-in order is kept, and an id
    // listed twice adds its rule once.
    if (!config.rules || std::ranges::find(*config.rules, rule.id) != config.rules->end()) {
      rules.push_back(rule);
    }
  }

  for (const config::GuardPattern& extra : config.extra_patterns) {
    if (extra.id.empty()) return invalid("guard.extra-patterns: an id must not be empty");
    // The id is written into JSON strings as part of the redaction marker, where a quote or
    // backslash would break the JSON.
    if (!std::ranges::all_of(extra.id, is_id_char)) {
      return invalid("guard.extra-patterns: id `" + extra.id +
                     "` may hold only letters, digits, '-', '_' and '.'");
    }
    // Built-in rules left out of the selection still reserve their ids.
    const bool taken = find_builtin_rule(extra.id) != nullptr ||
                       std::ranges::any_of(rules, [&](const Rule& r) { return r.id == extra.id; });
    if (taken) return invalid("guard.extra-patterns: id `" + extra.id + "` is already taken");
    rules.push_back(Rule{extra.id, extra.regex});
  }
  return rules;
}

}  // namespace quorvane::guard

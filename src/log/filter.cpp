/*
 * Parses a comma-separated log filter and answers how verbose a given target may be. A piece is a
 * bare level, which sets the default, a bare target, which gets Trace, or target=level. A lookup
 * takes the most specific directive covering the target, then the default, then Off. The table
 * class runs that lookup once for each known target when built, and asks the filter again only for
 * other names.
 */
#include "log/filter.hpp"

#include <array>
#include <utility>

#include "text/ascii.hpp"

namespace quorvane::log {
namespace {

struct LevelName {
  std::string_view name;
  Verbosity verbosity;
};
constexpr std::array<LevelName, 6> kLevelNames{{{"off", Verbosity::Off},
                                                {"error", Verbosity::Error},
                                                {"warn", Verbosity::Warn},
                                                {"info", Verbosity::Info},
                                                {"debug", Verbosity::Debug},
                                                {"trace", Verbosity::Trace}}};

using text::iequals;
using text::trim;

// `target` equals `directive` or lies below it ("quorvane" covers "quorvane::llm",
// not "quorvanex").
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  if (target.size() == directive.size()) return true;
  return target.substr(directive.size()).starts_with("::");
}

}  // namespace

// Ignores ASCII case but not surrounding spaces, so the parser trims before calling.
std::optional<Verbosity> parse_verbosity(std::string_view text) {
  for (const auto& level : kLevelNames) {
    if (iequals(text, level.name)) return level.verbosity;
  }
  return std::nullopt;
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto piece = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Empty pieces are skipped, so a doubled or trailing comma does no harm.
    if (piece.empty()) continue;

    const auto equals = piece.find('=');
    if (equals == std::string_view::npos) {
      // Level names are tried first, so a bare "debug" is never taken as a target. A later bare
      // level replaces an earlier one: "info,debug" leaves Debug.
      if (auto level = parse_verbosity(piece)) {
        filter.default_ = *level;
      } else {
        filter.directives_.push_back({std::string(piece), Verbosity::Trace});
      }
      continue;
    }
    const auto target = trim(piece.substr(0, equals));
    const auto level = parse_verbosity(trim(piece.substr(equals + 1)));
    // One bad piece rejects the whole text, including directives already read.
    if (target.empty() || !level) return std::nullopt;
    filter.directives_.push_back({std::string(target), *level});
  }
  return filter;
}

// Info applies only when parsing fails. Empty text parses to a filter with no directives, which is
// Off throughout.
Filter Filter::parse_or_info(std::string_view text) {
  if (auto filter = parse(text)) return std::move(*filter);
  Filter info;
  info.default_ = Verbosity::Info;
  return info;
}

Verbosity Filter::verbosity_for(std::string_view target) const {
  // Longest matching target wins; among equally long ones the later directive.
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    if (!covers(directive.target, target)) continue;
    // With "quorvane=info,quorvane::llm=debug", quorvane::llm gets Debug from the longer match and
    // quorvane::intent gets Info.
    if (best == nullptr || directive.target.size() >= best->target.size()) best = &directive;
  }
  if (best != nullptr) return best->verbosity;
  return default_.value_or(Verbosity::Off);
}

// The body must read the member filter_, because the parameter has been moved from. Slots in
// known_ run parallel to kKnownTargets.
FilterTable::FilterTable(Filter filter) : filter_(std::move(filter)) {
  for (std::size_t i = 0; i < kKnownTargets.size(); ++i) {
    known_[i] = filter_.verbosity_for(kKnownTargets[i]);
  }
}

Verbosity FilterTable::verbosity_for(std::string_view target) const {
  for (std::size_t i = 0; i < kKnownTargets.size(); ++i) {
    // Needs an exact match; a name below a known target goes to the full lookup.
    if (target == kKnownTargets[i]) return known_[i];
  }
  return filter_.verbosity_for(target);
}

}  // namespace quorvane::log

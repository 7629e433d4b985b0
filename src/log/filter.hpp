#pragma once
// Directive filter: "info", "warn,quorvane::intent=debug", "quorvane=off", ...
// A directive is a level name alone (the default) or `target=level`; a bare word
// that is not a level name enables every level for that target. The most specific
// matching target wins; without a match nothing is written.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace quorvane::log {

// How verbose an output may be: an event of level L passes when
// verbosity(L) <= the filter's verbosity. Off lets nothing through.
enum class Verbosity : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

constexpr Verbosity verbosity(Level level) {
  switch (level) {
    case Level::Error: return Verbosity::Error;
    case Level::Warn: return Verbosity::Warn;
    case Level::Info: return Verbosity::Info;
    case Level::Debug: return Verbosity::Debug;
    case Level::Trace: return Verbosity::Trace;
  }
  return Verbosity::Trace;
}

// "trace" .. "error", "off", case-insensitive.
std::optional<Verbosity> parse_verbosity(std::string_view text);

class Filter {
 public:
  // nullopt when a directive's level part is not a level name.
  static std::optional<Filter> parse(std::string_view text);
  // The text, or the "info" filter when the text does not parse.
  static Filter parse_or_info(std::string_view text);

  Verbosity verbosity_for(std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    Verbosity verbosity;
  };
  std::optional<Verbosity> default_;
  std::vector<Directive> directives_;
};

// A filter with the answer for every target of this system worked out in advance,
// so that the check on the logging hot path is a comparison and an array read.
class FilterTable {
 public:
  explicit FilterTable(Filter filter);
  bool allows(std::string_view target, Level level) const {
    return verbosity(level) <= verbosity_for(target);
  }
  Verbosity verbosity_for(std::string_view target) const;

 private:
  static constexpr std::array<std::string_view, 6> kKnownTargets{kMain, kServer, kConfig,
                                                                 kPipeline, kIntent, kLlm};
  Filter filter_;
  std::array<Verbosity, kKnownTargets.size()> known_{};
};

}  // namespace quorvane::log

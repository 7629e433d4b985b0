#pragma once
// Intent and route vocabulary: what a request asks for, where it is answered,
// and the classification record the classifiers produce.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::types {

// Numeric order is part of the contract (0 to 8).
enum class Intent : std::uint8_t {
  Shell,         // file operations, listings, grep/find, simple commands
  SimpleCode,    // one-line fixes, syntax and regex questions, small changes
  Debug,         // errors, exceptions, stack traces, crashes
  Architecture,  // design, refactoring, new features, planning
  Exploration,   // how code works, where things are
  Review,        // code review, security audit, performance analysis
  Meta,          // questions about the assistant itself
  Vision,        // requests about an image, screenshot or diagram
  Unknown,       // nothing recognised
};

// Numeric order is part of the contract (0 to 3).
enum class Route : std::uint8_t {
  LocalOnly,        // answered here, nothing goes upstream
  LocalThenRemote,  // slimmed down here, then forwarded
  RemoteOnly,       // forwarded after the same slimming
  Cached,           // answer from a cache; the routing decision never yields it
};

// "SHELL", "SIMPLE_CODE", … as logs print them and routing lists name them.
std::string_view to_string(Intent intent) noexcept;
// "local_only", "local_then_remote", "remote_only", "cached".
std::string_view to_string(Route route) noexcept;

// Reads an intent from a model's answer: full Unicode upper-casing, nothing
// trimmed, the alias "SIMPLECODE"; anything else is Unknown. Never fails.
Intent intent_from_str(std::string_view text);

struct IntentClassification {
  Intent intent = Intent::Unknown;
  float confidence = 0.0F;  // normally 0 to 1; model answers pass through unclamped
  std::string reasoning;
  std::optional<std::string> sub_intent;
  friend bool operator==(const IntentClassification&, const IntentClassification&) = default;
};

}  // namespace quorvane::types

template <>
struct fmt::formatter<quorvane::types::Intent> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(quorvane::types::Intent intent, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(quorvane::types::to_string(intent), ctx);
  }
};

template <>
struct fmt::formatter<quorvane::types::Route> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(quorvane::types::Route route, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(quorvane::types::to_string(route), ctx);
  }
};

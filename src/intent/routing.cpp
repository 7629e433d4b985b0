#include "intent/routing.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>

#include "log/log.hpp"
#include "text/ascii.hpp"

namespace quorvane::intent {
namespace {

using types::Intent;
using types::Route;

bool listed(const std::vector<std::string>& entries, Intent intent) {
  return std::any_of(entries.begin(), entries.end(), [intent](const std::string& entry) {
    return entry_names_intent(entry, intent);
  });
}

// Where a confident classification goes, by intent (Unknown is decided apart).
struct ConfidentRoute {
  Route route;
  std::string_view message;
};

constexpr ConfidentRoute kLocalHigh{Route::LocalOnly,
                                    "Routing: {} -> LOCAL_ONLY (high confidence)"};
constexpr ConfidentRoute kLocalThenRemote{Route::LocalThenRemote,
                                          "Routing: {} -> LOCAL_THEN_REMOTE"};
constexpr ConfidentRoute kRemote{Route::RemoteOnly, "Routing: {} -> REMOTE_ONLY"};

// Indexed by Intent; the Unknown slot is never read.
constexpr std::array<ConfidentRoute, 9> kConfidentRoutes{{
    kLocalHigh,        // Shell
    kLocalThenRemote,  // SimpleCode
    kLocalThenRemote,  // Debug
    kRemote,           // Architecture
    kRemote,           // Exploration
    kLocalThenRemote,  // Review
    kLocalHigh,        // Meta
    kLocalThenRemote,  // Vision
    kRemote,           // Unknown
}};

}  // namespace

Route make_routing_decision(const config::RoutingConfig& routing,
                            const types::IntentClassification& c) {
  const Intent intent = c.intent;
  if (listed(routing.local_only_intents, intent)) {
    log::debug(log::kIntent, "Routing: {} -> LOCAL_ONLY (explicit)", intent);
    return Route::LocalOnly;
  }
  if (listed(routing.remote_only_intents, intent)) {
    log::debug(log::kIntent, "Routing: {} -> REMOTE_ONLY (explicit)", intent);
    return Route::RemoteOnly;
  }
  const bool fallback_remote = routing.uncertain_fallback_to_remote;
  // A NaN confidence compares false and so counts as not confident.
  if (c.confidence >= routing.confidence_threshold) {
    if (intent == Intent::Unknown) {
      if (fallback_remote) {
        log::debug(log::kIntent, "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)");
        return Route::RemoteOnly;
      }
      log::debug(log::kIntent, "Routing: UNKNOWN -> LOCAL_THEN_REMOTE");
      return Route::LocalThenRemote;
    }
    const ConfidentRoute& choice = kConfidentRoutes[static_cast<std::size_t>(intent)];
    log::debug(log::kIntent, fmt::runtime(choice.message), intent);
    return choice.route;
  }
  if (fallback_remote) {
    log::debug(log::kIntent, "Routing: {} ({}) -> REMOTE_ONLY (low confidence fallback)", intent,
               format_confidence(c.confidence));
    return Route::RemoteOnly;
  }
  log::debug(log::kIntent, "Routing: {} ({}) -> LOCAL_THEN_REMOTE (low confidence)", intent,
             format_confidence(c.confidence));
  return Route::LocalThenRemote;
}

bool entry_names_intent(std::string_view entry, Intent intent) noexcept {
  return text::iequals(entry, types::to_string(intent));
}

std::string format_confidence(float confidence) {
  if (std::isnan(confidence)) return "NaN";
  if (std::isinf(confidence)) return confidence < 0 ? "-inf" : "inf";
  // Shortest round-trip digits come from the scientific form ("1.5e+02"); fixed
  // notation would print a large value's exact integer (1e20 as
  // 100000002004087734272), so the digits are laid out again without exponent.
  std::array<char, 32> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), confidence,
                                    std::chars_format::scientific);
  const std::string_view sci(buffer.data(), result.ptr);
  const std::size_t e_pos = sci.find('e');
  std::string out;
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c == '-') {
      out.push_back('-');
    } else if (c != '.') {
      digits.push_back(c);
    }
  }
  int exponent = 0;
  const std::string_view exp_text = sci.substr(e_pos + 1);
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exponent);
  // The value is 0.<digits> times ten to the power of `point`.
  const int point = exponent + 1;
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else if (point >= count) {
    out.append(digits).append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point))
        .append(".")
        .append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace quorvane::intent

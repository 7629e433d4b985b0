/*
 * Turns a classification into a route by testing rules in order and returning at the first that
 * applies. The configured intent lists come first and ignore confidence. After them the confidence
 * threshold splits the work: at or above it a table indexed by intent gives the route, with
 * Unknown settled by the fallback flag, and below it that flag alone decides. Each path logs its
 * reason just before it returns.
 */
#include "intent/routing.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>

#include "log/log.hpp"
#include "text/ascii.hpp"
#include "types/json/float_format.hpp"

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
  // A format string with one placeholder, filled with the intent when the route is logged.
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
  // Testing this list first means an intent on both lists stays local. A listed intent skips the
  // threshold, so even a confidence of 0.1 goes where the list says.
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
    // Unknown has to leave here, before the table lookup, because its route depends on the
    // configuration and the table holds only fixed routes.
    if (intent == Intent::Unknown) {
      if (fallback_remote) {
        log::debug(log::kIntent, "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)");
        return Route::RemoteOnly;
      }
      log::debug(log::kIntent, "Routing: UNKNOWN -> LOCAL_THEN_REMOTE");
      return Route::LocalThenRemote;
    }
    // The index is unchecked, so the table's order and size must follow the Intent enumerators; a
    // new intent needs its own row at the matching position.
    const ConfidentRoute& choice = kConfidentRoutes[static_cast<std::size_t>(intent)];
    log::debug(log::kIntent, fmt::runtime(choice.message), intent);
    return choice.route;
  }
  // Below the threshold the intent no longer affects the route. With a threshold of 0.7, Shell at
  // 0.5 goes remote when the flag is set and tries local first otherwise.
  if (fallback_remote) {
    log::debug(log::kIntent, "Routing: {} ({}) -> REMOTE_ONLY (low confidence fallback)", intent,
               json::format_float_display(c.confidence));
    return Route::RemoteOnly;
  }
  log::debug(log::kIntent, "Routing: {} ({}) -> LOCAL_THEN_REMOTE (low confidence)", intent,
             json::format_float_display(c.confidence));
  return Route::LocalThenRemote;
}

bool entry_names_intent(std::string_view entry, Intent intent) noexcept {
  return text::iequals(entry, types::to_string(intent));
}

}  // namespace quorvane::intent

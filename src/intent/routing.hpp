#pragma once
// The routing decision: turns a classification into a route under the routing
// section of the configuration.

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "types/intent.hpp"

namespace quorvane::intent {

// Explicit lists first (local before remote), then the confidence threshold.
// Writes exactly one DEBUG line on quorvane::intent explaining the choice. Never
// yields Route::Cached.
types::Route make_routing_decision(const config::RoutingConfig& routing,
                                   const types::IntentClassification& classification);

// Whether a routing list entry names the intent: same length and equal after
// mapping ASCII A-Z to a-z on both sides.
bool entry_names_intent(std::string_view entry, types::Intent intent) noexcept;

// The shortest decimal that reads back to the same float, never with an exponent
// (0.7F -> "0.7", 1.0F -> "1", 1e20F -> "100000000000000000000"); NaN prints
// "NaN", infinities "inf" and "-inf".
std::string format_confidence(float confidence);

}  // namespace quorvane::intent

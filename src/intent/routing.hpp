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

}  // namespace quorvane::intent

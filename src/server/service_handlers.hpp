#pragma once
// "/health", "/v1/models" and "/stats": small JSON answers from configuration and counter.

#include "http/message.hpp"
#include "server/app_state.hpp"

namespace quorvane::server {

http::Response health_handler();
http::Response models_handler(const AppState& state);
http::Response stats_handler(const AppState& state);

// Status, one content-type header and a complete body.
http::Response body_response(int status, std::string_view content_type, std::string body);
// The headers every event stream answers with, in this order (no proxy in between may
// buffer it).
inline http::Headers event_stream_headers() {
  return {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}, {"x-accel-buffering", "no"}};
}
// Status with a compact JSON body and content-type application/json.
http::Response json_response(int status, std::string body);

}  // namespace quorvane::server

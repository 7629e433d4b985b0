#pragma once
// The CORS policy wrapped around every route and the 404 answer.

#include "http/message.hpp"

namespace quorvane::server {

// Any origin, any header; preflights (every OPTIONS request) are answered here.
bool is_preflight(const http::Request& request);
http::Response preflight_response();
// allow-origin replaces a handler's own; vary is appended after the handler's.
void apply_cors(http::Response& response);

}  // namespace quorvane::server

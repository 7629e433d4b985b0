#pragma once
// openai mode: requests under /v1/ that no route serves go to the upstream API as
// they are, and its answer comes back as it is.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "server/app_state.hpp"

namespace quorvane::server {

// Whether the router hands this path to passthrough_handler.
bool is_passthrough_path(const AppState& state, std::string_view path);

// Sends the request to server.upstream-url followed by the rest of its target after
// "/v1" (path and query), with its method, body, content-type, accept, the client's
// authorization and the headers listed by compatibility.forward-request-headers. The
// answer comes back with the upstream status and headers, its body passed on chunk by
// chunk; a client that leaves cancels the transfer. The body arrives whole (the
// transport's 2 MiB limit; beyond it the answer is 413). With the guard on, the body
// is screened first by its media type (guard::body_kind): redacted, or refused with 403.
boost::asio::awaitable<http::Response> passthrough_handler(std::shared_ptr<const AppState> state,
                                                           http::Request request);

}  // namespace quorvane::server

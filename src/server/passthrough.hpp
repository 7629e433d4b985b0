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

// Whether a target after "/v1" may be forwarded as it is: its path holds no "." or
// ".." segment, counting %2e as a dot and %2f, %5c and '\\' as separators (any case),
// and no fragment. What is refused here is what an upstream (or the URL parser on the
// way) would resolve to a path outside server.upstream-url or past the chat route.
bool forwardable_path(std::string_view rest);

// Sends the request to server.upstream-url followed by the rest of its target after
// "/v1" (path and query), with its method, body, content-type, accept, the client's
// authorization and the headers listed by compatibility.forward-request-headers. The
// answer comes back with the upstream status and headers, its body passed on chunk by
// chunk; a client that leaves cancels the transfer. A target forwardable_path refuses
// is answered 400 before anything is sent. The body arrives whole (the
// transport's 2 MiB limit; beyond it the answer is 413). With the guard on, the body
// is screened first by its media type (guard::body_kind): redacted, or refused with 403.
boost::asio::awaitable<http::Response> passthrough_handler(std::shared_ptr<const AppState> state,
                                                           http::Request request);

}  // namespace quorvane::server

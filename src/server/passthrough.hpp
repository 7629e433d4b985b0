#pragma once
// openai mode: requests under /v1/ that no route serves go to the upstream API as
// they are, and its answer comes back as it is.

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "server/app_state.hpp"

namespace quorvane::server {

// Whether the router hands this path to passthrough_handler.
bool is_passthrough_path(const AppState& state, std::string_view path);

// Whether a target after "/v1" may be forwarded as it is. It is sent unresolved, so
// what an upstream (or a URL parser on the way) would resolve differently is refused:
// a "." or ".." segment once escapes are decoded and '\\' read as '/' (%2e, %2f, %5c
// in any case), a fragment, and the chat endpoint in another spelling (case, repeated
// or trailing slashes, ";" parameters, escapes), which would skip classification.
enum class PathVerdict : std::uint8_t { Forward, DotSegment, ChatEndpoint };
PathVerdict check_forwarded_path(std::string_view rest);

// Sends the request to server.upstream-url followed by the rest of its target after
// "/v1" (path and query), with its method, body, content-type, accept, the client's
// authorization and the headers listed by compatibility.forward-request-headers. The
// answer comes back with the upstream status and headers, its body passed on chunk by
// chunk; a client that leaves cancels the transfer. A target check_forwarded_path
// refuses is answered 400 before anything is sent. The body arrives whole (the
// transport's 2 MiB limit; beyond it the answer is 413). With the guard on, the body
// is screened first by its media type (guard::body_kind): redacted, or refused with 403.
boost::asio::awaitable<http::Response> passthrough_handler(std::shared_ptr<const AppState> state,
                                                           http::Request request);

}  // namespace quorvane::server

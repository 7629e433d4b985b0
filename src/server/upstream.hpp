#pragma once
// Calls to the upstream API: a whole answer passed through, or an event stream.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "server/server.hpp"
#include "types/chat.hpp"

namespace quorvane::server {

// POSTs the request to server.upstream-url + "/chat/completions" and answers with the
// upstream status and body (content-type application/json); with echo_request_id the
// upstream "x-request-id" comes back as "x-quorvane-request-id".
boost::asio::awaitable<std::expected<http::Response, Error>> forward_to_upstream(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
    std::optional<std::string> authorization, bool echo_request_id);

// The same call, answered with the upstream status, the three event-stream headers and
// the upstream body passed on chunk by chunk; a broken body aborts the response.
boost::asio::awaitable<std::expected<http::Response, Error>> stream_from_upstream(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
    std::optional<std::string> authorization);

}  // namespace quorvane::server

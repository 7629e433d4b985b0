#pragma once
// Calls to the upstream API (the streaming path is stream_chat_completions).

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
// The guard's screening of a request about to be forwarded: redacts it in place, or
// gives the refusal to answer instead (403, plain text naming the rules).
std::optional<http::Response> screen_outgoing(const AppState& state, types::ChatCompletionRequest& request);

boost::asio::awaitable<std::expected<http::Response, Error>> forward_to_upstream(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
    std::optional<std::string> authorization, bool echo_request_id);

}  // namespace quorvane::server

#pragma once
// Calls to the upstream API: the whole-answer path (forward_to_upstream) and the
// streaming path (stream_chat_completions), and the guard's screening before either.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/http_client.hpp"
#include "http/message.hpp"
#include "server/app_state.hpp"
#include "server/metrics_handlers.hpp"
#include "types/chat.hpp"

namespace quorvane::server {

// The guard's screening of a request about to be forwarded: redacts it in place, or
// gives the refusal to answer instead (403 naming the rules: plain text, or the
// OpenAI error object in openai mode).
std::optional<http::Response> screen_outgoing(const AppState& state, types::ChatCompletionRequest& request);

// POSTs the request to server.upstream-url + "/chat/completions" and answers with the
// upstream status and body (content-type application/json); with echo_request_id the
// upstream "x-request-id" comes back as "x-quorvane-request-id". In openai mode the
// headers listed by compatibility.return-response-headers come back too.
boost::asio::awaitable<std::expected<http::Response, Error>> forward_to_upstream(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
    std::vector<client::Header> headers, bool echo_request_id, RequestMetrics* measured = nullptr);

// Forwards the request as decoded and answers with the upstream status, the three
// event-stream headers and the upstream body passed on chunk by chunk; a body that
// breaks or runs out of time aborts the response.
boost::asio::awaitable<std::expected<http::Response, Error>> stream_chat_completions(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
    std::vector<client::Header> headers, RequestMetrics* measured = nullptr);

// Adapts a streamed upstream body to the transport: chunks as they come, End at the
// clean end, Abort when the transfer breaks or runs out of time. Dropping it cancels
// the transfer. A meter, when given, reads the chunks as they pass.
std::shared_ptr<http::BodyStream> upstream_body(std::unique_ptr<client::ChunkSource> source,
                                                std::optional<StreamMeter> meter = std::nullopt);

}  // namespace quorvane::server

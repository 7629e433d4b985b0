#pragma once
// Sending a chat request to a Target (the upstream API or the local model): the
// whole-answer path and the streaming path, the guard's screening before either, and
// the pieces both are built from (the call, the two answer shapes).

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/http_client.hpp"
#include "http/message.hpp"
#include "server/app_state.hpp"
#include "server/target.hpp"
#include "server/metrics_handlers.hpp"
#include "types/chat.hpp"

namespace quorvane::server {

// The guard's screening of a request about to be forwarded: redacts it in place, or
// gives the refusal to answer instead (403 naming the rules: plain text, or the
// OpenAI error object in openai mode).
std::optional<http::Response> screen_outgoing(const AppState& state, types::ChatCompletionRequest& request);

// The body sent to the target: the request encoded, with the target's model in place
// of the request's when it names one. The one place a chat request is encoded for sending.
std::string encode_for(const Target& target, types::ChatCompletionRequest& request);

// POSTs the encoded request to the target; a failure before the answer's head is the
// target's failure prefix followed by the cause.
boost::asio::awaitable<std::expected<client::StreamResponse, Error>> call_target(
    Target target, std::string body, std::vector<client::Header> headers);

// Screens (when the target says so), sends and answers with the target's status and
// body (content-type application/json); with echo_request_id the answer's
// "x-request-id" comes back as "x-quorvane-request-id". In openai mode the headers
// listed by compatibility.return-response-headers come back too.
// measured (both paths): the request's metrics, alive until this completes (null: not measured).
boost::asio::awaitable<std::expected<http::Response, Error>> forward_whole(
    std::shared_ptr<const AppState> state, Target target, types::ChatCompletionRequest request,
    std::vector<client::Header> headers, bool echo_request_id, RequestMetrics* measured = nullptr);

// Screens (when the target says so), sends and answers with the target's status, the
// three event-stream headers and its body passed on chunk by chunk; a body that breaks
// or runs out of time aborts the response.
boost::asio::awaitable<std::expected<http::Response, Error>> forward_stream(
    std::shared_ptr<const AppState> state, Target target, types::ChatCompletionRequest request,
    std::vector<client::Header> headers, RequestMetrics* measured = nullptr);

// The whole answer of forward_whole from a head and its body.
http::Response whole_answer(const AppState& state, const client::ResponseHead& head, std::string body,
                            bool echo_request_id);
// The streamed answer of forward_stream from a head and its body.
http::Response event_stream_answer(const AppState& state, const client::ResponseHead& head,
                                   std::shared_ptr<http::BodyStream> body);

// A whole (non-streamed) answer is held in memory; past this it is refused.
inline constexpr std::size_t kMaxWholeAnswer = 64 * 1024 * 1024;

// Reads a whole answer's body: past kMaxWholeAnswer it is refused; a failure is "Failed to read
// upstream response: …".
boost::asio::awaitable<std::expected<std::string, Error>> read_whole_body(std::unique_ptr<client::ChunkSource> body,
                                                                         std::optional<std::size_t> declared_length);

// Adapts a streamed body to the transport: chunks as they come, End at the clean end,
// Abort when the transfer breaks or runs out of time. Dropping it cancels the transfer.
// `first` (already read from the source) is handed out before the source's chunks. A
// meter, when given, reads the chunks as they pass.
std::shared_ptr<http::BodyStream> upstream_body(std::unique_ptr<client::ChunkSource> source,
                                                std::optional<http::Chunk> first = std::nullopt,
                                                std::optional<StreamMeter> meter = std::nullopt);

}  // namespace quorvane::server

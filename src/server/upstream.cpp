/*
 * Sends chat requests to the upstream API and turns the answers into responses, either read whole
 * as one JSON body or passed on chunk by chunk as an event stream. Both ways screen the request
 * first and return a refusal without calling upstream; otherwise they share the same call. The
 * status in the upstream head is copied as it is, so an error result stands for a failed transfer.
 */
#include "server/upstream.hpp"

#include "server/chat_handler.hpp"

#include "server/service_handlers.hpp"
#include "types/chat_codec.hpp"

namespace quorvane::server {
namespace {

// POSTs the request to server.upstream-url + "/chat/completions"; a failure before the
// answer's head is "Failed to call upstream: …".
boost::asio::awaitable<std::expected<client::StreamResponse, Error>> call_upstream(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
    std::optional<std::string> authorization) {
  client::PostRequest post;
  post.url = state->config.server.upstream_url + "/chat/completions";
  if (authorization) post.headers.emplace_back("authorization", std::move(*authorization));
  post.body = types::encode_request(request);
  // The state parameter is held by value, so the client stays alive while the coroutine is
  // suspended here.
  auto answer = co_await state->http_client->stream(std::move(post));
  if (!answer) {
    co_return std::unexpected(Error::upstream("Failed to call upstream: " + answer.error().message));
  }
  co_return std::move(*answer);
}

// Adapts the upstream body to the transport: chunks as they come, End at the clean
// end, Abort when the transfer breaks or runs out of time.
class UpstreamBody final : public http::BodyStream {
 public:
  explicit UpstreamBody(std::unique_ptr<client::ChunkSource> source) : source_(std::move(source)) {}

  boost::asio::awaitable<http::Chunk> next() override {
    // The result has two layers: the outer one is false on failure, the inner one is empty at the
    // end. The outer must be tested first, as *chunk is valid only on success.
    auto chunk = co_await source_->next();
    if (!chunk) co_return http::Chunk{http::Chunk::Kind::Abort, {}};
    if (!*chunk) co_return http::Chunk{http::Chunk::Kind::End, {}};
    co_return http::Chunk{http::Chunk::Kind::Data, std::move(**chunk)};
  }

 private:
  std::unique_ptr<client::ChunkSource> source_;
};

}  // namespace

// An empty result means go on, either because there is no guard or because it did not refuse. The
// caller must then send this same request object, since redaction changes it in place.
std::optional<http::Response> screen_outgoing(const AppState& state, types::ChatCompletionRequest& request) {
  if (!state.guard) return std::nullopt;
  auto refusal = state.guard->screen(request);
  if (!refusal) return std::nullopt;
  return body_response(refusal->status, types::kRefusalContentType, std::move(refusal->body));
}

boost::asio::awaitable<std::expected<http::Response, Error>> forward_to_upstream(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
    std::optional<std::string> authorization, bool echo_request_id) {
  if (auto refusal = screen_outgoing(*state, request)) co_return std::move(*refusal);
  // State and request are moved away here, so the screening has to come before this call.
  auto answer = co_await call_upstream(std::move(state), std::move(request), std::move(authorization));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Only the body is moved out; the head is still needed below for the status and the request id.
  auto body = co_await client::read_to_end(std::move(answer->body));
  if (!body) {
    co_return std::unexpected(Error::upstream("Failed to read upstream response: " + body.error().message));
  }
  http::Response response = json_response(answer->head.status, std::move(*body));
  if (echo_request_id) {
    if (auto id = answer->head.header("x-request-id")) {
      response.headers.push_back({"x-quorvane-request-id", std::string(*id)});
    }
  }
  co_return response;
}

boost::asio::awaitable<std::expected<http::Response, Error>> stream_chat_completions(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
    std::optional<std::string> authorization) {
  if (auto refusal = screen_outgoing(*state, request)) co_return std::move(*refusal);
  auto answer = co_await call_upstream(std::move(state), std::move(request), std::move(authorization));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  http::Response response;
  response.status = answer->head.status;
  response.headers = {{"content-type", "text/event-stream"},
                      {"cache-control", "no-cache"},
                      {"x-accel-buffering", "no"}};
  // The response returns while the body is still arriving, so a later break reaches the transport
  // as an Abort chunk and no longer as an Error.
  response.body = std::make_shared<UpstreamBody>(std::move(answer->body));
  co_return response;
}

}  // namespace quorvane::server

#include "server/forward.hpp"

#include "server/chat_handler.hpp"
#include "server/compatibility.hpp"
#include "server/service_handlers.hpp"
#include "types/chat_codec.hpp"

namespace quorvane::server {
namespace {

// A whole (non-streamed) upstream answer is held in memory; past this it is refused.
constexpr std::size_t kMaxUpstreamBody = 64 * 1024 * 1024;

// POSTs the request to server.upstream-url + "/chat/completions"; a failure before the
// answer's head is "Failed to call upstream: …". This is the one place where a chat
// request is encoded for the upstream API.
boost::asio::awaitable<std::expected<client::StreamResponse, Error>> call_upstream(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
    std::vector<client::Header> headers, RequestMetrics* measured) {
  client::PostRequest post;
  post.url = state->config.server.upstream_url + "/chat/completions";
  post.headers = std::move(headers);
  post.body = types::encode_request(request);
  const auto sent = upstream_sent(state->metrics);
  auto answer = co_await state->http_client->stream(std::move(post));
  count_upstream_head(state->metrics, measured, sent, answer ? answer->head.status : 0);
  if (!answer) {
    co_return std::unexpected(Error::upstream("Failed to call upstream: " + answer.error().message));
  }
  co_return std::move(*answer);
}

class UpstreamBody final : public http::BodyStream {
 public:
  UpstreamBody(std::unique_ptr<client::ChunkSource> source, std::optional<StreamMeter> meter)
      : source_(std::move(source)), meter_(std::move(meter)) {}

  boost::asio::awaitable<http::Chunk> next() override {
    auto chunk = co_await source_->next();
    if (!chunk) co_return http::Chunk{http::Chunk::Kind::Abort, {}};
    if (!*chunk) {
      if (meter_) meter_->end();
      co_return http::Chunk{http::Chunk::Kind::End, {}};
    }
    if (meter_) meter_->data(**chunk);
    co_return http::Chunk{http::Chunk::Kind::Data, std::move(**chunk)};
  }
  bool ready() const override { return source_->ready(); }

 private:
  std::unique_ptr<client::ChunkSource> source_;
  std::optional<StreamMeter> meter_;
};

void echo_request_id(const client::ResponseHead& head, http::Headers& out) {
  if (auto id = head.header("x-request-id")) out.push_back({"x-quorvane-request-id", std::string(*id)});
}

}  // namespace

std::shared_ptr<http::BodyStream> upstream_body(std::unique_ptr<client::ChunkSource> source,
                                                std::optional<StreamMeter> meter) {
  return std::make_shared<UpstreamBody>(std::move(source), std::move(meter));
}

std::optional<http::Response> screen_outgoing(const AppState& state, types::ChatCompletionRequest& request) {
  if (!state.guard) return std::nullopt;
  guard::Report found;
  auto refusal = state.guard->screen(request, &found);
  count_guard_report(state.metrics, *state.guard, found);
  if (!refusal) return std::nullopt;
  if (state.metrics) state.metrics->refusal(refusal->status);
  return refusal_response(state.config.compatibility, {refusal->status, std::move(refusal->body)});
}

boost::asio::awaitable<std::expected<http::Response, Error>> forward_to_upstream(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
    std::vector<client::Header> headers, bool echo_request_id, RequestMetrics* measured) {
  if (auto refusal = screen_outgoing(*state, request)) co_return std::move(*refusal);
  auto answer = co_await call_upstream(state, std::move(request), std::move(headers), measured);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const auto reading = upstream_sent(state->metrics);
  auto body = co_await client::read_to_end(std::move(answer->body), kMaxUpstreamBody,
                                           answer->head.declared_length());
  if (state->metrics && measured != nullptr) measured->waited(MetricsClock::now() - reading);
  if (body) count_answer_tokens(state->metrics, metrics::AnsweredBy::Upstream, *body);
  if (!body) {
    co_return std::unexpected(Error::upstream("Failed to read upstream response: " + body.error().message));
  }
  http::Response response = json_response(answer->head.status, std::move(*body));
  return_upstream_headers(state->config.compatibility, answer->head, response.headers);
  if (echo_request_id) server::echo_request_id(answer->head, response.headers);
  co_return response;
}

boost::asio::awaitable<std::expected<http::Response, Error>> stream_chat_completions(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
    std::vector<client::Header> headers, RequestMetrics* measured) {
  if (auto refusal = screen_outgoing(*state, request)) co_return std::move(*refusal);
  auto answer = co_await call_upstream(state, std::move(request), std::move(headers), measured);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  http::Response response;
  response.status = answer->head.status;
  response.headers = {{"content-type", "text/event-stream"},
                      {"cache-control", "no-cache"},
                      {"x-accel-buffering", "no"}};
  // The strict mode copies no upstream header here; openai mode passes the listed
  // ones back and echoes the request id as on the whole-answer path.
  if (state->config.compatibility.openai()) {
    return_upstream_headers(state->config.compatibility, answer->head, response.headers);
    echo_request_id(answer->head, response.headers);
  }
  std::optional<StreamMeter> meter;
  if (state->metrics && measured != nullptr) meter.emplace(state->metrics, measured->arrived());
  response.body = upstream_body(std::move(answer->body), std::move(meter));
  co_return response;
}

}  // namespace quorvane::server

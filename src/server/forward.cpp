/*
 * Carries a chat request to its target and turns what comes back into the client's response. Both
 * forwarding paths screen first, then encode and send through send_encoded; after the head
 * arrives, one reads the whole body into memory and the other wraps the open body in a stream that
 * the transport pulls from later. Screening has to come before encoding, because it may change the
 * request in place. A refusal travels as an ordinary response, while a failed call or a failed
 * whole read travels as an Error for the caller to answer.
 */
#include "server/forward.hpp"

#include <utility>

#include "server/compatibility.hpp"
#include "server/service_handlers.hpp"
#include "types/chat_codec.hpp"

namespace quorvane::server {
namespace {

// Owns the source for as long as the response body lives. Each next() gives one chunk, so data is
// read from the target only as the transport asks for it.
class UpstreamBody final : public http::BodyStream {
 public:
  UpstreamBody(std::unique_ptr<client::ChunkSource> source, std::optional<http::Chunk> first,
               std::optional<StreamMeter> meter)
      : source_(std::move(source)), first_(std::move(first)), meter_(std::move(meter)) {}

  boost::asio::awaitable<http::Chunk> next() override {
    if (first_) {
      http::Chunk first = std::move(*first_);
      // Moving out of an optional leaves it engaged; without the reset the next call would hand
      // out an emptied chunk again and ready() would stay true.
      first_.reset();
      co_return metered(std::move(first));
    }
    // The result has two layers: an error means the transfer broke, an empty optional is the clean
    // end, and otherwise it holds bytes.
    auto chunk = co_await source_->next();
    // Abort does not pass through metered(), so the meter's end() is not called for a broken
    // transfer.
    if (!chunk) co_return http::Chunk{http::Chunk::Kind::Abort, {}};
    if (!*chunk) co_return metered(http::Chunk{http::Chunk::Kind::End, {}});
    co_return metered(http::Chunk{http::Chunk::Kind::Data, std::move(**chunk)});
  }
  // A held first chunk can be given at once, even while the source itself has nothing waiting.
  bool ready() const override { return first_.has_value() || source_->ready(); }

 private:
  std::unique_ptr<client::ChunkSource> source_;
  std::optional<http::Chunk> first_;
  std::optional<StreamMeter> meter_;

  // The meter sees the data before the chunk is handed on, and the chunk goes out unchanged.
  http::Chunk metered(http::Chunk chunk) {
    if (meter_ && chunk.kind == http::Chunk::Kind::Data) meter_->data(chunk.data);
    if (meter_ && chunk.kind == http::Chunk::Kind::End) meter_->end();
    return chunk;
  }
};

void echo_request_id(const client::ResponseHead& head, http::Headers& out) {
  if (auto id = head.header("x-request-id")) out.push_back({"x-quorvane-request-id", std::string(*id)});
}

}  // namespace

// Swaps the model in for the encoding and puts the old one back, which avoids copying the whole
// request. With request model "a" and target model "b" the body says "b", and the request reads
// "a" again on return.
std::string encode_for(const Target& target, types::ChatCompletionRequest& request) {
  if (!target.model) return types::encode_request(request);
  std::string original = std::exchange(request.model, *target.model);
  std::string body = types::encode_request(request);
  request.model = std::move(original);
  return body;
}

std::shared_ptr<http::BodyStream> upstream_body(std::unique_ptr<client::ChunkSource> source,
                                                std::optional<http::Chunk> first, std::optional<StreamMeter> meter) {
  return std::make_shared<UpstreamBody>(std::move(source), std::move(first), std::move(meter));
}

// Without a guard nothing is screened or counted. An empty result means the request may go on,
// possibly redacted, so callers must encode it after this call and not before.
std::optional<http::Response> screen_outgoing(const AppState& state, types::ChatCompletionRequest& request) {
  if (!state.guard) return std::nullopt;
  guard::Report found;
  auto refusal = state.guard->screen(request, &found);
  // Counted before the refusal is looked at, so findings in a request that is let through are
  // counted too.
  count_guard_report(state.metrics, *state.guard, found);
  if (!refusal) return std::nullopt;
  if (state.metrics) state.metrics->refusal(refusal->status);
  return refusal_response(state.config.compatibility, {refusal->status, std::move(refusal->body)});
}

boost::asio::awaitable<std::expected<client::StreamResponse, Error>> call_target(
    Target target, std::string body, std::vector<client::Header> headers) {
  client::PostRequest post;
  post.url = std::move(target.url);
  post.headers = std::move(headers);
  post.body = std::move(body);
  // Only the url was moved out of the target: its client is needed here and its failure prefix
  // after the wait. The target is taken by value, so both live in the coroutine across the
  // suspension.
  auto answer = co_await target.client->stream(std::move(post));
  // Only a call that brought no head is an error here. A status of 500 is a normal answer, and the
  // caller decides what it means.
  if (!answer) {
    co_return std::unexpected(Error::upstream(std::string(target.failure_prefix) + answer.error().message));
  }
  co_return std::move(*answer);
}

boost::asio::awaitable<std::expected<std::string, Error>> read_whole_body(std::unique_ptr<client::ChunkSource> body_source,
                                                                         std::optional<std::size_t> declared_length) {
  // The limit is 64 * 1024 * 1024 = 67,108,864 bytes; the declared length, when the head gave one,
  // is passed along beside it.
  auto body = co_await client::read_to_end(std::move(body_source), kMaxWholeAnswer, declared_length);
  if (!body) co_return std::unexpected(Error::upstream("Failed to read upstream response: " + body.error().message));
  co_return std::move(*body);
}

http::Response whole_answer(const AppState& state, const client::ResponseHead& head, std::string body,
                            bool echo_request_id) {
  http::Response response = json_response(head.status, std::move(body));
  return_upstream_headers(state.config.compatibility, head, response.headers);
  // The qualifier is needed because the bool parameter hides the function of the same name.
  if (echo_request_id) server::echo_request_id(head, response.headers);
  return response;
}

http::Response event_stream_answer(const AppState& state, const client::ResponseHead& head,
                                   std::shared_ptr<http::BodyStream> body) {
  http::Response response;
  response.status = head.status;
  response.headers = event_stream_headers();
  // The strict mode copies no upstream header here; openai mode passes the listed
  // ones back and echoes the request id as on the whole-answer path.
  if (state.config.compatibility.openai()) {
    return_upstream_headers(state.config.compatibility, head, response.headers);
    echo_request_id(head, response.headers);
  }
  // The body is still unread at this point: the transport pulls its chunks after the response has
  // been returned.
  response.body = std::move(body);
  return response;
}

namespace {

// Encodes and sends the request, and counts the head's arrival. The records (and the
// client's body they point into) are released once encoded: they do not wait for the
// answer beside the encoded body.
boost::asio::awaitable<std::expected<client::StreamResponse, Error>> send_encoded(
    std::shared_ptr<const AppState> state, Target target, types::ChatCompletionRequest request,
    std::vector<client::Header> headers, RequestMetrics* measured) {
  std::string body = encode_for(target, request);
  request = {};
  // Taken after the encoding, so the time spent building the body is not counted as waiting for
  // the target.
  const auto sent = upstream_sent(state->metrics);
  auto answer = co_await call_target(std::move(target), std::move(body), std::move(headers));
  // Runs for failures too; a status of 0 stands for a call that brought no head.
  count_upstream_head(state->metrics, measured, sent, answer ? answer->head.status : 0);
  co_return answer;
}

}  // namespace

boost::asio::awaitable<std::expected<http::Response, Error>> forward_whole(
    std::shared_ptr<const AppState> state, Target target, types::ChatCompletionRequest request,
    std::vector<client::Header> headers, bool echo_request_id, RequestMetrics* measured) {
  if (target.screened) {
    // A refusal ends the request here as a successful result, before anything is sent to the
    // target.
    if (auto refusal = screen_outgoing(*state, request)) co_return std::move(*refusal);
  }
  auto answer = co_await send_encoded(state, std::move(target), std::move(request), std::move(headers), measured);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Starts a second wait: the time up to the head was counted in send_encoded, and this one covers
  // reading the body.
  const auto reading = upstream_sent(state->metrics);
  auto answer_body = co_await read_whole_body(std::move(answer->body), answer->head.declared_length());
  // Added before the result is checked, so the time spent on a read that fails is counted as well.
  if (state->metrics && measured != nullptr) measured->waited(MetricsClock::now() - reading);
  if (!answer_body) co_return std::unexpected(std::move(answer_body.error()));
  // Tokens are counted from the text before it is moved into the response on the next step.
  count_answer_tokens(state->metrics, metrics::AnsweredBy::Upstream, *answer_body);
  co_return whole_answer(*state, answer->head, std::move(*answer_body), echo_request_id);
}

boost::asio::awaitable<std::expected<http::Response, Error>> forward_stream(
    std::shared_ptr<const AppState> state, Target target, types::ChatCompletionRequest request,
    std::vector<client::Header> headers, RequestMetrics* measured) {
  if (target.screened) {
    if (auto refusal = screen_outgoing(*state, request)) co_return std::move(*refusal);
  }
  auto answer = co_await send_encoded(state, std::move(target), std::move(request), std::move(headers), measured);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Stays empty unless metrics are on and the request is measured. The meter takes the arrival
  // time and not the measured pointer, which is only promised to live until this coroutine
  // completes.
  std::optional<StreamMeter> meter;
  if (state->metrics && measured != nullptr) meter.emplace(state->metrics, measured->arrived());
  // Returns as soon as the head is known. A later break in the body can therefore no longer become
  // an Error; it reaches the client as an aborted response.
  co_return event_stream_answer(*state, answer->head,
                                upstream_body(std::move(answer->body), std::nullopt, std::move(meter)));
}

}  // namespace quorvane::server

#include "server/chat_handler.hpp"

#include <boost/asio/this_coro.hpp>

#include "config/duration.hpp"
#include "log/log.hpp"
#include "server/cache_route.hpp"
#include "server/chat_body.hpp"
#include "server/compatibility.hpp"
#include "server/fixed_answer.hpp"
#include "server/forward.hpp"
#include "server/local_answer.hpp"
#include "server/service_handlers.hpp"
#include "server/target.hpp"
#include "types/chat_codec.hpp"
#include "types/intent.hpp"
#include "types/json/value.hpp"
#include "types/json/writer.hpp"

namespace quorvane::server {
namespace {

http::Response cached_answer() {
  static const std::string kBody = json::write(json::Object{
      {"error", json::Object{{"code", "CACHE_NOT_IMPLEMENTED"}, {"message", "Caching is not yet implemented"}}}});
  return json_response(200, kBody);
}

// Stage 1 of a streamed request does not wait for a model call unless asked to, and
// then only for llm.stream-classify-timeout-ms.
pipeline::ProcessRequest pipeline_input(const config::Config& config, const types::ChatCompletionRequest& request,
                                        bool stream) {
  pipeline::ProcessRequest input{request.messages, {}, request.tools};
  if (!stream) return input;
  if (config.routing.streams_classified_by_model()) {
    input.classify_timeout = config::configured<std::chrono::milliseconds>(config.llm.stream_classify_timeout_ms);
  } else {
    input.classifier = pipeline::ClassifierChoice::Keywords;
  }
  return input;
}

using Outcome = std::expected<http::Response, Error>;

// An upstream answer on its way back passes the response cache (stored when it may be).
boost::asio::awaitable<Outcome> kept(boost::asio::awaitable<Outcome> call, CacheTicket ticket) {
  co_return ticket.keep(co_await std::move(call));
}

// Not a coroutine: the headers are decided before it returns, so the references are
// not held across a suspension.
boost::asio::awaitable<Outcome> forward_upstream(const std::shared_ptr<const AppState>& state,
                                                 types::ChatCompletionRequest request,
                                                 const http::Headers& client_headers, bool stream,
                                                 bool echo_request_id, const ChatRequestContext& context) {
  Target target = upstream_target(*state);
  // A request the cache ticket screened before its lookup is not scanned a second time.
  if (context.ticket != nullptr && context.ticket->screened) target.screened = false;
  auto headers = outgoing_headers(target, state->config.compatibility, client_headers);
  auto call = stream ? forward_stream(state, std::move(target), std::move(request), std::move(headers),
                                      context.measured)
                     : forward_whole(state, std::move(target), std::move(request), std::move(headers),
                                     echo_request_id, context.measured);
  if (context.ticket == nullptr || !context.ticket->active()) return call;
  return kept(std::move(call), *context.ticket);
}

// local_only: the fixed answer, or the local model with a forward upstream when it
// cannot answer (skipped, or failed before any byte reached the client).
boost::asio::awaitable<std::expected<http::Response, Error>> answer_locally(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request, http::Headers client_headers,
    bool stream, ChatRequestContext context) {
  if (!state->config.routing.local_answers_by_model()) {
    if (stream) {
      if (state->metrics) state->metrics->local_answer();
      co_return fixed_event_stream(*state, request);
    }
    http::Response answer = fixed_answer(*state);
    count_local_answer(state->metrics, answer);
    co_return answer;
  }
  Target target = local_answer_target(*state);
  std::string body = encode_for(target, request);
  auto answer =
      co_await answer_with_local_model(state, std::move(target), std::move(body), stream, context.measured);
  if (answer) co_return std::move(*answer);
  if (client_went_away(co_await boost::asio::this_coro::cancellation_state)) {
    co_return std::unexpected(Error::upstream("the client went away"));
  }
  co_return co_await forward_upstream(state, std::move(request), client_headers, stream, true, context);
}

}  // namespace

boost::asio::awaitable<http::Response> chat_completions_handler(std::shared_ptr<const AppState> state,
                                                                http::Request request) {
  RequestMetrics measured(state->metrics, request.protocol);
  const auto& compatibility = state->config.compatibility;
  const auto dialect = compatibility.openai() ? types::Dialect::OpenAi : types::Dialect::Strict;
  auto decoded = decode_chat_body(http::find_header(request.headers, "content-type"), request.body,
                                  request.body_over_limit, dialect);
  if (!decoded) {
    if (state->metrics) state->metrics->refusal(decoded.error().status);
    log_refusal(compatibility, decoded.error());
    co_return label_bypass(*state, refusal_response(compatibility, std::move(decoded.error())));
  }
  request.body.clear();
  request.body.shrink_to_fit();
  measured.accepted();

  state->request_counter->fetch_add(1, std::memory_order_acq_rel);
  const bool stream = decoded->stream.value_or(false);
  log::info(log::kServer, "Chat completion request: model={}, messages={}, stream={}", decoded->model,
            decoded->messages.size(), stream);

  // The response cache: a hit answers here, before the pipeline.
  CacheTicket ticket = open_cache_ticket(*state, *decoded, request.headers);
  if (ticket.refusal) co_return ticket.label(std::move(*ticket.refusal));
  if (auto hit = co_await answer_from_cache_or_similar(state, ticket, &*decoded, &measured)) {
    co_return std::move(*hit);
  }
  count_cache_lookup(state->metrics, ticket);

  // The similarity cache learns a question once its answer is stored; it reads the
  // request as keyed, so a copy is kept (such requests are small: one question, no tools).
  std::optional<types::ChatCompletionRequest> asked;
  if (state->semantic_cache && ticket.store) asked = *decoded;

  const ChatRequestContext context{&measured, &ticket};
  Outcome outcome = std::unexpected(Error::upstream(""));
  if (stream && !state->config.routing.route_streams) {
    outcome = co_await forward_upstream(state, std::move(*decoded), request.headers, true, false, context);
  } else {
    outcome = co_await routed_chat_completions(state, std::move(*decoded), std::move(request.headers), stream,
                                               context);
  }
  if (asked) remember_similar(*state, ticket, *asked, outcome);
  if (!outcome) co_return ticket.label(error_response(compatibility, outcome.error()));
  co_return ticket.label(std::move(*outcome));
}

boost::asio::awaitable<std::expected<http::Response, Error>> routed_chat_completions(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request, http::Headers client_headers,
    bool stream, ChatRequestContext context) {
  RequestMetrics* measured = context.measured;
  auto result = co_await state->pipeline->process(pipeline_input(state->config, request, stream));
  if (!result && client_went_away(co_await boost::asio::this_coro::cancellation_state)) {
    // Nobody is waiting for an answer: neither log a pipeline error nor pay for a forward.
    co_return std::unexpected(std::move(result.error()));
  }
  if (!result) {
    log::error(log::kServer, "Pipeline error: {}", result.error().display());
    co_return co_await forward_upstream(state, std::move(request), client_headers, stream, false, context);
  }
  if (measured != nullptr) measured->routed(*result);
  log::info(log::kServer, "Intent: {}, Route: {}, Local: {}", types::to_string(result->classification.intent),
            types::to_string(result->route), result->is_local);
  switch (result->route) {
    case types::Route::LocalThenRemote:
    case types::Route::RemoteOnly:
      count_compression(state->metrics, request.messages, result->messages);
      request.messages = std::move(result->messages);
      co_return co_await forward_upstream(state, std::move(request), client_headers, stream, true, context);
    case types::Route::LocalOnly:
      if (!result->local_commands.empty()) {
        log::info(log::kServer, "Pre-executing {} local commands", result->local_commands.size());
      }
      co_return co_await answer_locally(std::move(state), std::move(request), std::move(client_headers), stream,
                                        context);
    case types::Route::Cached:
      // With the response cache on, a miss on the cached route is answered upstream and kept.
      if (context.ticket != nullptr && context.ticket->active()) {
        request.messages = std::move(result->messages);
        co_return co_await forward_upstream(state, std::move(request), client_headers, stream, true, context);
      }
      co_return cached_answer();
  }
  co_return cached_answer();
}

}  // namespace quorvane::server

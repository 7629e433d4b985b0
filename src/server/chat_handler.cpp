#include "server/chat_handler.hpp"

#include <ctime>

#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "server/cache_route.hpp"
#include "server/chat_body.hpp"
#include "server/compatibility.hpp"
#include "server/forward.hpp"
#include "server/service_handlers.hpp"
#include "types/chat_codec.hpp"
#include "types/intent.hpp"
#include "types/json/value.hpp"
#include "types/json/writer.hpp"

namespace quorvane::server {
namespace {

http::Response error_response(const Error& error) {
  auto rendered = into_response(error);
  return json_response(rendered.status, std::move(rendered.body));
}

http::Response local_answer(const AppState& state) {
  json::Object message{{"content", "Task handled locally by QUORVANE."}, {"role", "assistant"}};
  json::Object choice{{"finish_reason", "stop"}, {"index", std::uint64_t{0}}, {"message", std::move(message)}};
  json::Object usage{{"completion_tokens", std::uint64_t{5}},
                     {"prompt_tokens", std::uint64_t{10}},
                     {"total_tokens", std::uint64_t{15}}};
  json::Object body{{"choices", json::Array{json::Value(std::move(choice))}},
                    {"created", static_cast<std::uint64_t>(std::time(nullptr))},
                    {"id", "quorvane-local"},
                    {"model", state.config.llm.model},
                    {"object", "chat.completion"},
                    {"usage", std::move(usage)}};
  return json_response(200, json::write(body));
}

http::Response cached_answer() {
  static const std::string kBody = json::write(json::Object{
      {"error", json::Object{{"code", "CACHE_NOT_IMPLEMENTED"}, {"message", "Caching is not yet implemented"}}}});
  return json_response(200, kBody);
}

bool client_went_away(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

bool readable_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> readable_authorization(const http::Headers& headers) {
  auto value = http::find_header(headers, "authorization");
  if (!value || !readable_header_value(*value)) return std::nullopt;
  return std::string(*value);
}

boost::asio::awaitable<http::Response> chat_completions_handler(std::shared_ptr<const AppState> state,
                                                                http::Request request) {
  const auto& compatibility = state->config.compatibility;
  const auto dialect = compatibility.openai() ? types::Dialect::OpenAi : types::Dialect::Strict;
  auto decoded = decode_chat_body(http::find_header(request.headers, "content-type"), request.body,
                                  request.body_over_limit, dialect);
  if (!decoded) co_return label_bypass(*state, refusal_response(compatibility, std::move(decoded.error())));
  request.body.clear();
  request.body.shrink_to_fit();

  auto headers = upstream_request_headers(compatibility, request.headers);
  state->request_counter->fetch_add(1, std::memory_order_acq_rel);
  const bool stream = decoded->stream.value_or(false);
  log::info(log::kServer, "Chat completion request: model={}, messages={}, stream={}", decoded->model,
            decoded->messages.size(), stream);

  // The response cache: a hit answers here, before the pipeline.
  CacheTicket ticket = open_cache_ticket(*state, *decoded, request.headers);
  if (ticket.refusal) co_return ticket.label(std::move(*ticket.refusal));
  if (auto hit = co_await answer_from_cache(ticket)) co_return std::move(*hit);
  // The similarity cache plugs in here: a key found for (*decoded, ticket.tenant) is
  // looked up the same way (ticket.key = found; answer_from_cache(ticket)), and after
  // ticket.keep below, (*decoded, ticket.tenant, ticket.key) is remembered.

  std::expected<http::Response, Error> outcome = std::unexpected(Error::upstream(""));
  if (stream) {
    outcome = ticket.keep(co_await stream_chat_completions(state, std::move(*decoded), std::move(headers)));
  } else {
    outcome = co_await non_stream_chat_completions(state, std::move(*decoded), std::move(headers), ticket);
  }
  if (!outcome) co_return ticket.label(error_response(outcome.error()));
  co_return ticket.label(std::move(*outcome));
}

boost::asio::awaitable<std::expected<http::Response, Error>> non_stream_chat_completions(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request,
    std::vector<client::Header> headers, CacheTicket ticket) {
  pipeline::ProcessRequest input{request.messages, {}, request.tools};
  auto result = co_await state->pipeline->process(std::move(input));
  if (!result && client_went_away(co_await boost::asio::this_coro::cancellation_state)) {
    // Nobody is waiting for an answer: neither log a pipeline error nor pay for a forward.
    co_return std::unexpected(std::move(result.error()));
  }
  if (!result) {
    log::error(log::kServer, "Pipeline error: {}", result.error().display());
    co_return ticket.keep(co_await forward_to_upstream(std::move(state), std::move(request), std::move(headers), false));
  }
  log::info(log::kServer, "Intent: {}, Route: {}, Local: {}", types::to_string(result->classification.intent),
            types::to_string(result->route), result->is_local);
  switch (result->route) {
    case types::Route::LocalThenRemote:
    case types::Route::RemoteOnly:
      request.messages = std::move(result->messages);
      co_return ticket.keep(co_await forward_to_upstream(std::move(state), std::move(request), std::move(headers), true));
    case types::Route::LocalOnly:
      if (!result->local_commands.empty()) {
        log::info(log::kServer, "Pre-executing {} local commands", result->local_commands.size());
      }
      co_return local_answer(*state);
    case types::Route::Cached:
      // With the response cache on, a miss on the cached route is answered upstream and kept.
      if (ticket.active()) {
        request.messages = std::move(result->messages);
        co_return ticket.keep(co_await forward_to_upstream(std::move(state), std::move(request), std::move(headers), true));
      }
      co_return cached_answer();
  }
  co_return cached_answer();
}

}  // namespace quorvane::server

#pragma once
// "/v1/chat/completions": decode, count, log, then the request's road: a stream as it
// came to the upstream API (routing.route-streams off), or the pipeline and the route
// it picks, answered from where the route says.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "server/app_state.hpp"
#include "server/cache_route.hpp"
#include "server/metrics_handlers.hpp"
#include "types/chat.hpp"

namespace quorvane::server {

boost::asio::awaitable<http::Response> chat_completions_handler(std::shared_ptr<const AppState> state,
                                                                http::Request request);

// What the road of one chat request carries besides the request: its metrics and its
// response-cache ticket, both owned by the handler and alive until it returns (either
// may be null: not measured, no cache).
struct ChatRequestContext {
  RequestMetrics* measured = nullptr;
  const CacheTicket* ticket = nullptr;
};

// The pipeline, then the route: remote routes are forwarded upstream (the compressed
// messages), local_only is answered locally (the fixed answer, or the local model with
// a forward upstream when it cannot answer), a pipeline error forwards the request as
// received. `stream` answers with an event stream.
boost::asio::awaitable<std::expected<http::Response, Error>> routed_chat_completions(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request, http::Headers client_headers,
    bool stream, ChatRequestContext context = {});

}  // namespace quorvane::server

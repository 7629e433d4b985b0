#pragma once
// "/v1/chat/completions": decode, count, log, then the request's road: a stream as it
// came to the upstream API (routing.route-streams off), or the pipeline and the route
// it picks, answered from where the route says.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "server/app_state.hpp"
#include "server/metrics_handlers.hpp"
#include "types/chat.hpp"

namespace quorvane::server {

boost::asio::awaitable<http::Response> chat_completions_handler(std::shared_ptr<const AppState> state,
                                                                http::Request request);

// The pipeline, then the route: remote routes are forwarded upstream (the compressed
// messages), local_only is answered locally (the fixed answer, or the local model with
// a forward upstream when it cannot answer), a pipeline error forwards the request as
// received. `stream` answers with an event stream. measured: the request's metrics,
// alive until this completes (null: not measured).
boost::asio::awaitable<std::expected<http::Response, Error>> routed_chat_completions(
    std::shared_ptr<const AppState> state, types::ChatCompletionRequest request, http::Headers client_headers,
    bool stream, RequestMetrics* measured = nullptr);

}  // namespace quorvane::server

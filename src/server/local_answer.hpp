#pragma once
// The local route answered by the local model (routing.local-answers: model).

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>

#include "http/message.hpp"
#include "server/app_state.hpp"
#include "server/metrics_handlers.hpp"
#include "server/target.hpp"

namespace quorvane::server {

// The request's coroutine was cancelled: its client is gone.
inline bool client_went_away(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

// Sends the encoded request to the local model and answers with what it says: the
// whole answer (status and body as the upstream path passes them), or for a stream its
// events chunk by chunk once the first one has arrived. Gives instead the reason to
// forward the request upstream when the model is being skipped (state->model_health)
// or failed before any byte of its answer was taken: refused, no head and first
// chunk (whole: no body) within llm.answer-timeout-secs, a 5xx or 404 status, a body
// that broke before its first chunk. A failure is reported to model_health (one WARN
// line when it opens the skip window) and logged with one WARN line; a success too.
boost::asio::awaitable<std::expected<http::Response, std::string>> answer_with_local_model(
    std::shared_ptr<const AppState> state, Target target, std::string body, bool stream, RequestMetrics* measured = nullptr);

}  // namespace quorvane::server

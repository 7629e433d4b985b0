/*
 * Tries the local model and reports either a response ready for the client or a reason, so that
 * the caller can forward the request upstream instead. The health record is asked first and may
 * skip the call; otherwise one attempt races a timer, and its outcome is fed back into the health
 * record and the metrics. A streamed answer is held until its first read succeeds, because falling
 * back is possible only while nothing has been returned. After that point neither the timer nor
 * the fallback applies.
 */
#include "server/local_answer.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <exception>

#include "config/duration.hpp"
#include "log/log.hpp"
#include "server/forward.hpp"

namespace quorvane::server {
namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using Attempt = std::expected<http::Response, std::string>;

// Statuses that mean "this model cannot answer now" (loading, crashed, no such route
// or model) rather than an answer to pass on.
bool unusable_status(int status) { return status >= 500 || status == 404; }

// One try at the local model up to its first bytes. Ends normally however it fails,
// so that the race in attempt_within cancels the timer whichever way this ends.
asio::awaitable<Attempt> attempt(std::shared_ptr<const AppState> state, Target target, std::string body,
                                 bool stream, RequestMetrics* measured) {
  try {
    // The empty list means no client header, authorization included, is passed on by this call.
    auto answer = co_await call_target(std::move(target), std::move(body), {});
    if (!answer) co_return std::unexpected(answer.error().display());
    // Other 4xx statuses are answers: a 400 goes back to the client, while a 404 or 503 leads to
    // the fallback.
    if (unusable_status(answer->head.status)) {
      co_return std::unexpected(fmt::format("the local model answered with status {}", answer->head.status));
    }
    if (!stream) {
      auto whole = co_await client::read_to_end(std::move(answer->body), kMaxWholeAnswer,
                                                answer->head.declared_length());
      if (!whole) co_return std::unexpected("Failed to read the local model's answer: " + whole.error().message);
      http::Response response = whole_answer(*state, answer->head, std::move(*whole), false);
      count_local_answer(state->metrics, response);
      co_return response;
    }
    // Waits for the first read before committing, so a model that sends a head and then breaks can
    // still be replaced by the upstream.
    auto first = co_await answer->body->next();
    if (!first) co_return std::unexpected("The local model's stream broke: " + first.error().message);
    // A clean end before any data is not a failure: a default-constructed chunk is passed on in
    // place of data.
    http::Chunk chunk = *first ? http::Chunk{http::Chunk::Kind::Data, std::move(**first)} : http::Chunk{};
    std::optional<StreamMeter> meter;
    if (state->metrics && measured != nullptr) {
      // Counted only after the first read succeeded, so a stream that breaks before it is not
      // counted as a local answer.
      state->metrics->local_answer();
      meter.emplace(state->metrics, measured->arrived(), metrics::AnsweredBy::Local);
    }
    // The chunk already taken from the source goes in as the first one; without it the client
    // would lose the start of the answer.
    co_return event_stream_answer(*state, answer->head,
                                  upstream_body(std::move(answer->body), std::move(chunk), std::move(meter)));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

// attempt() within llm.answer-timeout-secs (0: fails at once, without a call).
asio::awaitable<Attempt> attempt_within(std::shared_ptr<const AppState> state, Target target, std::string body,
                                        bool stream, RequestMetrics* measured) {
  const std::uint64_t secs = state->config.llm.answer_timeout_secs;
  if (secs == 0) co_return std::unexpected(std::string("no answer from the local model within 0s"));
  if (secs >= config::kLongestCount) {  // no limit in practice (and the timer stays in range)
    co_return co_await attempt(state, std::move(target), std::move(body), stream, measured);
  }
  try {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(static_cast<std::int64_t>(secs)));
    // Whichever side finishes first cancels the other. The timer covers the call up to the first
    // chunk of a stream, or the complete body of a whole answer: with a limit of 30, a stream that
    // starts after 5 seconds may run far longer.
    auto winner = co_await (attempt(state, std::move(target), std::move(body), stream, measured) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 1 is the timer, the right-hand side of the race.
    if (winner.index() == 1) co_return std::unexpected(fmt::format("no answer from the local model within {}s", secs));
    co_return std::move(std::get<0>(winner));
  } catch (const std::exception&) {
    // Only a cancellation of the caller (the client left) gets here.
    co_return std::unexpected(std::string("request cancelled"));
  }
}

}  // namespace

// An error result means no response was produced, and its text is the reason that was logged or
// the note that the client left. The health record is optional: without one the model is tried for
// each request.
asio::awaitable<std::expected<http::Response, std::string>> answer_with_local_model(
    std::shared_ptr<const AppState> state, Target target, std::string body, bool stream,
    RequestMetrics* measured) {
  llm::ModelHealth* health = state->model_health.get();
  if (health != nullptr) {
    if (auto reason = health->skip_reason()) {
      // Logged at debug level, unlike a failed attempt, since it can repeat for each request while
      // the model is being skipped. It still counts as a fallback.
      log::debug(log::kServer, "Local model skipped, forwarding upstream: {}", *reason);
      if (state->metrics) state->metrics->local_answer_fallback();
      co_return std::unexpected(std::move(*reason));
    }
  }
  const auto asked = upstream_sent(state->metrics);
  auto answer = co_await attempt_within(state, std::move(target), std::move(body), stream, measured);
  // Added for failures and timeouts too, so a request that falls back after 30 seconds shows those
  // seconds as waiting.
  if (state->metrics && measured != nullptr) measured->waited(MetricsClock::now() - asked);
  if (answer) {
    // Any returned response counts as success, including one with a status such as 400, since the
    // model did answer.
    if (health != nullptr) health->record_success();
    co_return answer;
  }
  // Must come before the failure is recorded: a client that left says nothing about the model's
  // health, and counting it could get a working model skipped. No fallback is counted either.
  if (client_went_away(co_await asio::this_coro::cancellation_state)) co_return answer;
  // The result of record_failure decides whether the skip is announced; the warning further down
  // is written for each failed attempt.
  if (health != nullptr && health->record_failure(answer.error())) {
    log::warn(log::kServer, "Local model failed; it is skipped for {}s: {}", state->config.llm.skip_after_failure_secs,
              answer.error());
  }
  if (state->metrics) state->metrics->local_answer_fallback();
  log::warn(log::kServer, "Local answer failed, forwarding upstream: {}", answer.error());
  co_return answer;
}

}  // namespace quorvane::server

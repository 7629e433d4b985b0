#include "llm/llm_client.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <utility>

#include "client/http_client.hpp"
#include "llm/response_text.hpp"
#include "log/log.hpp"
#include "types/chat_codec.hpp"

namespace quorvane::llm {
namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using HeadResult = std::expected<client::StreamResponse, HttpError>;

// The HTTP client's limit in seconds, clamped so that it still fits in
// milliseconds; larger values mean "no limit" in practice either way.
std::chrono::seconds client_timeout(std::uint64_t secs) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, kMax)));
}

// now + secs, or nothing when that does not fit in the clock (no deadline).
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::uint64_t secs) {
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::time_point::max() - now);
  if (secs >= static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// How a non-2xx status is reported; is_model_down reads the status back from it.
constexpr std::string_view kStatusFailure = "Request failed with status ";

HttpError cancelled_error() { return HttpError{HttpError::Kind::Cancelled, "request cancelled"}; }

// Read through `co_await asio::this_coro::cancellation_state`, which never
// throws; awaiting another awaitable once cancelled would.
bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// The client's stream() as a branch that always ends normally, so that the race
// below cancels the other branch whichever way this one ends.
asio::awaitable<HeadResult> request_head(std::shared_ptr<client::HttpClient> http,
                                         client::PostRequest post) {
  try {
    co_return co_await http->stream(std::move(post));
  } catch (const std::exception& e) {
    HttpError error{HttpError::Kind::Other, e.what()};
    co_return std::unexpected(std::move(error));
  }
}

// The response head, or nothing when the deadline passed first (the transfer is
// then cancelled by the race).
asio::awaitable<std::optional<HeadResult>> head_within(std::shared_ptr<client::HttpClient> http,
                                                       client::PostRequest post,
                                                       std::uint64_t timeout_secs) {
  const auto deadline = deadline_after(timeout_secs);
  if (!deadline) co_return co_await request_head(std::move(http), std::move(post));
  try {
    asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
    auto winner = co_await (request_head(std::move(http), std::move(post)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (winner.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(winner));
  } catch (const std::exception&) {
    // Only a cancellation of the caller gets here; report it as such.
    co_return HeadResult(std::unexpected(cancelled_error()));
  }
}

// A classification answer is small; a larger one is refused, and the transfer is
// cancelled there (the caller drops the body).
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

// The whole body, or the failure of reading it. The body is dropped when this
// returns, which stops a transfer that has not ended (an answer too large).
asio::awaitable<std::expected<std::string, HttpError>> read_body(std::unique_ptr<client::ChunkSource> body,
                                                               std::optional<std::size_t> declared_length) {
  if (body == nullptr) co_return std::string();
  try {
    co_return co_await client::read_to_end(std::move(body), kMaxAnswerBytes, declared_length);
  } catch (const std::exception& e) {
    HttpError error{HttpError::Kind::Body, e.what()};
    co_return std::unexpected(std::move(error));
  }
}

}  // namespace

bool is_cancellation(const Error& error) {
  const HttpError* cause = error.http_cause();
  return cause != nullptr && cause->kind == HttpError::Kind::Cancelled;
}

bool is_model_down(const Error& error) {
  if (error.kind() == ErrorKind::Timeout) return true;
  if (const HttpError* cause = error.http_cause()) {
    using Kind = HttpError::Kind;
    return cause->kind != Kind::Cancelled && cause->kind != Kind::Url && cause->kind != Kind::Builder;
  }
  return error.kind() == ErrorKind::Llm && error.detail().starts_with(kStatusFailure) &&
         error.detail().substr(kStatusFailure.size()).starts_with('5');
}

std::string encode_chat_request(const config::LlmConfig& config,
                                std::vector<types::ChatMessage> messages,
                                std::optional<std::string> system_prompt,
                                std::optional<std::vector<types::Tool>> tools) {
  types::ChatCompletionRequest request;
  request.model = config.model;
  request.messages.reserve(messages.size() + (system_prompt ? 1 : 0));
  if (system_prompt) {
    types::ChatMessage system;
    system.role = types::MessageRole::System;
    system.content = std::move(*system_prompt);
    request.messages.push_back(std::move(system));
  }
  for (auto& message : messages) request.messages.push_back(std::move(message));
  request.temperature = config.temperature;
  request.top_p = config.top_p;
  request.stream = false;
  request.tools = std::move(tools);
  return types::encode_request(request);
}

std::expected<LlmClient, Error> LlmClient::create(config::LlmConfig config) {
  client::ClientOptions options;
  options.timeout = client_timeout(config.timeout_secs);
  auto http = client::make_curl_client(options);
  if (!http) return std::unexpected(Error(ConfigError::validation(http.error().message)));
  return LlmClient(std::move(config), std::move(*http));
}

LlmClient::LlmClient(config::LlmConfig config, std::shared_ptr<client::HttpClient> client)
    : config_(std::move(config)), client_(std::move(client)) {}

asio::awaitable<std::expected<types::ChatCompletionResponse, Error>> LlmClient::chat_completion(
    std::vector<types::ChatMessage> messages, std::optional<std::string> system_prompt,
    std::optional<std::vector<types::Tool>> tools) const {
  // Everything needed from *this is taken before the first suspension.
  const std::uint64_t timeout_secs = config_.timeout_secs;
  client::PostRequest post;
  post.url = config_.endpoint;
  post.body =
      encode_chat_request(config_, std::move(messages), std::move(system_prompt), std::move(tools));

  auto head = co_await head_within(client_, std::move(post), timeout_secs);
  // An abandoned call ends quietly: the caller is no longer interested.
  if (cancelled(co_await asio::this_coro::cancellation_state)) {
    co_return std::unexpected(Error(cancelled_error()));
  }
  if (!head) {
    log::error(log::kLlm, "LLM request timeout after {}s", timeout_secs);
    co_return std::unexpected(
        Error::timeout(fmt::format("LLM request timed out after {}s", timeout_secs)));
  }
  if (!*head) {
    log::error(log::kLlm, "LLM request error: {}", head->error().display());
    co_return std::unexpected(Error(std::move(head->error())));
  }

  client::StreamResponse response = std::move(**head);
  const int status = response.head.status;
  auto body = co_await read_body(std::move(response.body), response.head.declared_length());
  if (cancelled(co_await asio::this_coro::cancellation_state)) {
    co_return std::unexpected(Error(cancelled_error()));
  }
  if (!body && client::is_body_too_large(body.error())) {
    co_return std::unexpected(Error::llm(body.error().message));
  }

  if (status < 200 || status > 299) {
    const std::string text =
        body ? decode_body_text(*body, response.head.header("content-type")) : std::string();
    const std::string status_line = status_text(status);
    log::error(log::kLlm, "LLM request failed: {} - {}", status_line, text);
    co_return std::unexpected(
        Error::llm(fmt::format("{}{}: {}", kStatusFailure, status_line, text)));
  }
  if (!body) {
    co_return std::unexpected(
        Error::llm(fmt::format("Failed to parse LLM response: {}", body.error().display())));
  }
  auto decoded = types::decode_response(*body);
  if (!decoded) {
    co_return std::unexpected(
        Error::llm(fmt::format("Failed to parse LLM response: {}", decoded.error().display())));
  }
  co_return std::move(*decoded);
}

}  // namespace quorvane::llm

#pragma once
// Client of the local model's OpenAI-compatible chat completions endpoint: one
// POST per call, a deadline on the response head, every failure an Error.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "error/error.hpp"
#include "types/chat.hpp"

namespace quorvane::client { class HttpClient; }

namespace quorvane::llm {

class LlmClient {
 public:
  // Builds the HTTP client (its total time limit is llm.timeout-secs). A client
  // that cannot be built is a Config error of kind Validation with its text.
  static std::expected<LlmClient, Error> create(config::LlmConfig config);

  // Uses the given HTTP client, shared by every call (tests inject a fake here).
  LlmClient(config::LlmConfig config, std::shared_ptr<client::HttpClient> client);

  // Sends one chat completion request: the system prompt (when given) first, then
  // the messages; llm.model, llm.temperature, llm.top-p, "stream" false, the tools
  // when given. Waits at most llm.timeout-secs for the response head; failures
  // are logged on quorvane::llm (except a body that does not decode) and
  // returned. Cancelling the awaiting coroutine cancels the transfer and logs
  // nothing.
  boost::asio::awaitable<std::expected<types::ChatCompletionResponse, Error>> chat_completion(
      std::vector<types::ChatMessage> messages, std::optional<std::string> system_prompt,
      std::optional<std::vector<types::Tool>> tools) const;

  const config::LlmConfig& config() const { return config_; }

 private:
  config::LlmConfig config_;
  std::shared_ptr<client::HttpClient> client_;
};

// Whether the error is the one chat_completion returns when its caller
// cancelled it (nothing was logged for it). A client shut down under the call is
// not: its caller still waits for an answer.
bool is_cancellation(const Error& error);

// Whether an error of chat_completion says the local model is not serving: the
// connection refused or broken, its time limit passed, or a 5xx status (a server that
// is loading its model answers 503). A cancellation, a 4xx status and an answer that
// does not decode are not.
bool is_model_down(const Error& error);

// The request body chat_completion sends, as compact JSON.
std::string encode_chat_request(const config::LlmConfig& config,
                                std::vector<types::ChatMessage> messages,
                                std::optional<std::string> system_prompt,
                                std::optional<std::vector<types::Tool>> tools);

}  // namespace quorvane::llm

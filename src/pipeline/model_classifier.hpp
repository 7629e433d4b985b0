#pragma once
// Model-based intent classifier: asks the local model which intent the latest
// user message expresses and reads its JSON answer. It belongs to the pipeline
// because it needs both the intent vocabulary and the local model client.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "error/error.hpp"
#include "llm/llm_client.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

namespace quorvane::pipeline {

// The classification prompt put before every user request (872 bytes).
extern const std::string_view kClassificationPrompt;
// The system message of every classification request (76 bytes).
inline constexpr std::string_view kJsonOnlyInstruction =
    "You are a JSON-only response bot. Respond with valid JSON only, no markdown.";

class ModelClassifier {
 public:
  ModelClassifier(llm::LlmClient llm_client, config::RoutingConfig routing);

  // Classifies the latest user message with one local model call. The messages
  // are read before this returns, so the list need not outlive the awaitable.
  // Without a non-empty latest user message: Unknown, 0.0, "No user message
  // found", and no call. Errors of the call and of reading the answer are
  // returned as they are.
  boost::asio::awaitable<std::expected<types::IntentClassification, Error>> classify(
      const std::vector<types::ChatMessage>& messages) const;

  // The user text of one classification request: the prompt, then the latest user
  // message's text; nothing when there is no non-empty latest user message.
  static std::optional<std::string> request_text(const std::vector<types::ChatMessage>& messages);
  // classify() on a text built by request_text.
  boost::asio::awaitable<std::expected<types::IntentClassification, Error>> classify_text(
      std::optional<std::string> user_text) const;

  // Reads the model's answer text: cuts the JSON candidate out of it (see
  // classification_candidate) and takes "intent", "confidence", "reasoning" and
  // "sub_intent" from it, each with its default when absent or mistyped.
  static std::expected<types::IntentClassification, Error> parse_classification_response(
      std::string_view answer);

  // The routing decision under this classifier's copy of the routing section.
  types::Route make_routing_decision(const types::IntentClassification& classification) const;

  const llm::LlmClient& llm_client() const { return llm_client_; }
  const config::RoutingConfig& routing() const { return routing_; }

 private:
  llm::LlmClient llm_client_;
  config::RoutingConfig routing_;
};

// The part of a model answer that is read as JSON, by the first rule that
// applies: from the first "[" (else "{") after an opening "```json" fence up to
// the next fence; else the first "{" through the last "}"; else the first "["
// through the last "]"; else the whole answer with white space trimmed. A
// closing bracket that comes before the opening one gives the empty text.
std::string_view classification_candidate(std::string_view answer);

}  // namespace quorvane::pipeline

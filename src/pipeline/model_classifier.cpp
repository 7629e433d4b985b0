/*
 * Asks a language model for the intent of the latest user message and turns its loosely formatted
 * answer into an IntentClassification. Control runs from classify, which builds the request text
 * at once, to the coroutine classify_text, which sends it, and on to
 * parse_classification_response, which cuts the JSON out of the answer and reads its members. A
 * failed call or unparsable JSON comes back as an error, while a missing user text or a missing
 * member becomes a default value. Routing is a separate step the caller runs on the finished
 * classification.
 */
#include "pipeline/model_classifier.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <utility>
#include <variant>

#include "intent/keyword_classifier.hpp"
#include "intent/routing.hpp"
#include "types/chat_codec.hpp"
#include "types/content.hpp"
#include "types/json/parse.hpp"

namespace quorvane::pipeline {

// The four member names asked for here are the ones parse_classification_response looks up, so
// renaming one means changing both places.
const std::string_view kClassificationPrompt =
    "You are an intent classifier for a code assistant.\n"
    "Classify the user's request into one of these categories:\n"
    "\n"
    "- SHELL: File operations, greps, listings, basic scripting (ls, find, grep, cat, etc.)\n"
    "- SIMPLE_CODE: One-liner fixes, syntax questions, regex help, small code changes\n"
    "- DEBUG: Error log analysis, stack trace investigation, debugging help\n"
    "- ARCHITECTURE: Design discussions, refactoring plans, new features, system design\n"
    "- EXPLORATION: \"How does this work?\", \"Find where X is defined\", understanding "
    "codebases\n"
    "- REVIEW: Code review, security audit, performance analysis\n"
    "- META: Questions about the AI itself, conversation management\n"
    "- VISION: User references an image, screenshot, or diagram\n"
    "\n"
    "Respond with a JSON object:\n"
    "{\"intent\": \"CATEGORY\", \"confidence\": 0.0-1.0, \"reasoning\": \"brief explanation\", "
    "\"sub_intent\": optional}\n"
    "\n"
    "Only output the JSON, nothing else.";

namespace {

using intent::latest_user_message;
using types::IntentClassification;

// Opens with two line feeds because the prompt ends without one; they set the user's text apart
// from the instructions.
constexpr std::string_view kUserRequestHeading = "\n\nUser request:\n";
constexpr std::string_view kOpeningFence = "```json";
constexpr std::string_view kFence = "```";

// Unicode White_Space, UTF-8 encoded: what counts as white space around a
// plain-text answer.
constexpr std::array<std::string_view, 25> kWhiteSpace{
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// Repeats whole passes until one removes nothing, since a pass tries each entry once in table
// order. For "\n \tx" the first pass drops the line feed and the space, the second the tab, and
// the third ends the loop.
std::string_view trim_white_space(std::string_view text) {
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (const auto space : kWhiteSpace) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return text;
}

// From the first `open` through the last `close`; nothing when either is
// missing; the empty text when the last `close` comes first.
std::optional<std::string_view> bracketed(std::string_view text, char open, char close) {
  const std::size_t first = text.find(open);
  const std::size_t last = text.rfind(close);
  if (first == std::string_view::npos || last == std::string_view::npos) return std::nullopt;
  // Without this test the length last - first + 1 would wrap around. The result is empty but
  // engaged, so classification_candidate returns it and tries nothing further.
  if (last < first) return std::string_view{};
  return text.substr(first, last - first + 1);
}

// The pointer refers into `value` and is good only while that lives unchanged. A value that is no
// object, such as a top-level array, looks the same as one lacking the member.
const json::Value* member(const json::Value& value, std::string_view name) {
  const json::Object* object = value.as_object();
  if (object == nullptr) return nullptr;
  const auto found = object->find(name);
  return found == object->end() ? nullptr : &found->second;
}

const std::string* string_member(const json::Value& value, std::string_view name) {
  const json::Value* found = member(value, name);
  return found == nullptr ? nullptr : found->as_string();
}

// Any JSON number as a 32-bit float, converted from its own kind; else 0.0.
float number_member(const json::Value& value, std::string_view name) {
  const json::Value* found = member(value, name);
  if (found == nullptr) return 0.0F;
  return std::visit(
      [](const auto& number) -> float {
        using T = std::decay_t<decltype(number)>;
        // Types are matched exactly, because a test for convertibility would also let a bool
        // through as 1. The number is not clamped: 1.5 stays 1.5.
        if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> ||
                      std::is_same_v<T, double>) {
          return static_cast<float>(number);
        } else {
          return 0.0F;
        }
      },
      found->storage());
}

IntentClassification no_user_message() {
  IntentClassification classification;
  classification.intent = types::Intent::Unknown;
  classification.confidence = 0.0F;
  classification.reasoning = "No user message found";
  return classification;
}

}  // namespace

// Tries a json fence, then the outermost braces, then the outermost square brackets, then the
// trimmed text. The result is a view into `answer`, which must outlive it.
std::string_view classification_candidate(std::string_view answer) {
  if (const std::size_t open = answer.find(kOpeningFence); open != std::string_view::npos) {
    std::size_t start = answer.find('[', open);
    if (start == std::string_view::npos) start = answer.find('{', open);
    // A fence with no bracket after it falls through to the searches over the whole answer.
    if (start != std::string_view::npos) {
      const std::size_t close = answer.find(kFence, start);
      // Searching from `start` skips the opening fence. In "```json\n{}\n```" start is 8 and close
      // 11, which gives the three bytes "{}\n". An unclosed fence passes npos as the length,
      // meaning the rest of the answer.
      return answer.substr(start, close == std::string_view::npos ? close : close - start);
    }
  }
  if (auto object = bracketed(answer, '{', '}')) return *object;
  if (auto array = bracketed(answer, '[', ']')) return *array;
  return trim_white_space(answer);
}

ModelClassifier::ModelClassifier(llm::LlmClient llm_client, config::RoutingConfig routing)
    : llm_client_(std::move(llm_client)), routing_(std::move(routing)) {}

// Nothing is returned when there is no user message or its content is empty, which later spares
// the model call.
std::optional<std::string> ModelClassifier::request_text(
    const std::vector<types::ChatMessage>& messages) {
  const types::ChatMessage* latest = latest_user_message(messages);
  if (latest == nullptr || types::is_empty(latest->content)) return std::nullopt;
  std::string text;
  text.reserve(kClassificationPrompt.size() + kUserRequestHeading.size());
  text.append(kClassificationPrompt).append(kUserRequestHeading);
  if (const auto* plain = std::get_if<std::string>(&latest->content)) {
    text.append(*plain);
  } else {
    text.append(types::text_content(latest->content));
  }
  return text;
}

boost::asio::awaitable<std::expected<IntentClassification, Error>> ModelClassifier::classify(
    const std::vector<types::ChatMessage>& messages) const {
  // Not a coroutine itself: the user text is built here, while the messages are
  // certainly alive, and handed to the coroutine by value.
  return classify_text(request_text(messages));
}

// Uses llm_client_ after being resumed, so the classifier must outlive the awaitable.
boost::asio::awaitable<std::expected<IntentClassification, Error>> ModelClassifier::classify_text(
    std::optional<std::string> user_text) const {
  // A missing request is a successful result with intent Unknown and confidence 0, not an error.
  if (!user_text) co_return no_user_message();

  std::vector<types::ChatMessage> messages(1);
  messages.front().role = types::MessageRole::User;
  messages.front().content = std::move(*user_text);
  std::optional<std::string> system_prompt{std::string(kJsonOnlyInstruction)};
  std::optional<std::vector<types::Tool>> no_tools;
  auto response = co_await llm_client_.chat_completion(
      std::move(messages), std::move(system_prompt), std::move(no_tools));
  // The client's error is passed on unchanged; only parse failures get a message of their own.
  if (!response) co_return std::unexpected(std::move(response.error()));

  // Stays empty when the response has no choices, and is then parsed like any other answer.
  std::string answer;
  if (!response->choices.empty()) {
    auto& content = response->choices.front().message.content;
    if (auto* plain = std::get_if<std::string>(&content)) {
      answer = std::move(*plain);
    } else {
      answer = types::text_content(content);
    }
  }
  co_return parse_classification_response(answer);
}

// Only invalid JSON is an error; members that are missing or of the wrong type get defaults.
// {"intent":"DEBUG","confidence":"high"} keeps its intent but yields confidence 0 and the stock
// reasoning. Strings are copied out, because the pointers refer into the local `value`.
std::expected<IntentClassification, Error> ModelClassifier::parse_classification_response(
    std::string_view answer) {
  auto value = json::parse(classification_candidate(answer));
  if (!value) {
    return std::unexpected(Error::intent(
        fmt::format("Failed to parse intent classification: {}", value.error().display())));
  }
  IntentClassification classification;
  const std::string* intent = string_member(*value, "intent");
  classification.intent = types::intent_from_str(intent != nullptr ? *intent : "UNKNOWN");
  classification.confidence = number_member(*value, "confidence");
  const std::string* reasoning = string_member(*value, "reasoning");
  classification.reasoning = reasoning != nullptr ? *reasoning : "No reasoning provided";
  // Left unset when absent or not a string, for example null.
  if (const std::string* sub_intent = string_member(*value, "sub_intent")) {
    classification.sub_intent = *sub_intent;
  }
  return classification;
}

types::Route ModelClassifier::make_routing_decision(
    const IntentClassification& classification) const {
  // The qualified name is needed: unqualified, the call would find this member function instead.
  return intent::make_routing_decision(routing_, classification);
}

}  // namespace quorvane::pipeline

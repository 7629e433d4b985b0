#pragma once
// Records of the OpenAI-compatible chat completion protocol.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/json/value.hpp"

namespace quorvane::types {

enum class MessageRole : std::uint8_t { System, User, Assistant, Tool };
std::string_view to_string(MessageRole role);  // "system", "user", …

// A member the records do not declare, kept with its value's JSON text as the client
// sent it. Only the OpenAI dialect of the decoder fills these lists; encoding writes
// them after the declared members, in arrival order.
struct RawMember {
  std::string name;
  std::string json;
  friend bool operator==(const RawMember&, const RawMember&) = default;
};
using RawMembers = std::vector<RawMember>;

// The JSON text a record was decoded from (OpenAI dialect only), a view into the body
// it came in, which it shares. The encoder writes a record that still equals what this
// text decodes to as this text, so what no stage changed leaves byte for byte as sent.
// It is provenance, not value: records compare equal whatever text they came from.
struct SourceText {
  std::shared_ptr<const std::string> body;
  std::string_view text;  // within *body
  friend bool operator==(const SourceText&, const SourceText&) { return true; }
};

// How a message's "content" arrived. Null and Absent (OpenAI dialect only) hold an
// empty text as content and are written back as they came.
enum class ContentForm : std::uint8_t { Given, Null, Absent };

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;
  friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
};

struct TextPart {
  std::string text;
  RawMembers extra{};
  friend bool operator==(const TextPart&, const TextPart&) = default;
};
struct ImagePart {
  ImageUrl image_url;
  RawMembers extra{};
  friend bool operator==(const ImagePart&, const ImagePart&) = default;
};
using ContentPart = std::variant<TextPart, ImagePart>;

// A text, or a list of parts.
using MessageContent = std::variant<std::string, std::vector<ContentPart>>;

struct ChatMessage {
  MessageRole role = MessageRole::User;
  MessageContent content;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  // A role outside the four, as sent (OpenAI dialect); `role` is then System.
  std::string role_text{};
  ContentForm content_form = ContentForm::Given;
  RawMembers extra{};
  SourceText source{};
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct ToolFunction {
  std::string name;
  // Required by the strict decoder, present (empty, null) in a record built in code;
  // only the OpenAI dialect of the decoder leaves them absent.
  std::optional<std::string> description = std::string();
  std::optional<json::Value> parameters = json::Value();
  RawMembers extra{};
  friend bool operator==(const ToolFunction&, const ToolFunction&) = default;
};

struct Tool {
  std::string type;
  ToolFunction function;
  RawMembers extra{};
  SourceText source{};
  friend bool operator==(const Tool&, const Tool&) = default;
};

struct ToolChoiceFunction {
  std::string name;
  friend bool operator==(const ToolChoiceFunction&, const ToolChoiceFunction&) = default;
};
struct ToolChoiceObject {
  std::string type;
  ToolChoiceFunction function;
  friend bool operator==(const ToolChoiceObject&, const ToolChoiceObject&) = default;
};
using ToolChoice = std::variant<std::string, ToolChoiceObject>;

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<std::vector<std::string>> stop;
  RawMembers extra{};
  // The value texts of the declared members above, by declaration order (OpenAI
  // dialect only; a view is empty where the member was absent). Messages and tools
  // carry their own.
  std::array<SourceText, 9> member_source{};
  friend bool operator==(const ChatCompletionRequest&, const ChatCompletionRequest&) = default;
};

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct ChatCompletionChoice {
  std::uint32_t index = 0;
  ChatMessage message;
  std::string finish_reason;
  friend bool operator==(const ChatCompletionChoice&, const ChatCompletionChoice&) = default;
};

struct ChatCompletionResponse {
  std::string id;
  std::string object;
  std::uint64_t created = 0;
  std::string model;
  std::vector<ChatCompletionChoice> choices;
  Usage usage;
  friend bool operator==(const ChatCompletionResponse&, const ChatCompletionResponse&) = default;
};

}  // namespace quorvane::types

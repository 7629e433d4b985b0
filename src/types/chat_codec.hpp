#pragma once
// JSON form of the chat records: exact decoding (messages with path, line and
// column) and compact encoding in declared member order.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/json_error.hpp"
#include "types/chat.hpp"
#include "types/json/value.hpp"

namespace quorvane::types {

// Strict reads the records as declared: undeclared members are dropped, and content,
// roles, "stop" and tool functions must have their declared types. OpenAi also takes
// the rest of the OpenAI request shape: every undeclared member is kept as raw JSON
// (RawMembers), content may be null or absent, a role may be any text (treated as
// system), "stop" may be one string (kept raw) and a tool function may lack its
// description and parameters. Types, nesting and syntax are checked alike.
enum class Dialect : std::uint8_t { Strict, OpenAi };

// Decodes one chat request. Bytes after the complete top-level value are not examined.
// The OpenAI dialect keeps a copy of the body for the records' SourceText.
std::expected<ChatCompletionRequest, JsonError> decode_request(std::string_view body,
                                                               Dialect dialect = Dialect::Strict);
// The OpenAI dialect on a body the records then share (no copy).
std::expected<ChatCompletionRequest, JsonError> decode_request(std::shared_ptr<const std::string> body);
// Decodes one chat completion answer (all members required).
std::expected<ChatCompletionResponse, JsonError> decode_response(std::string_view body);

// Compact JSON, members in declared order, absent optionals left out. A record or
// declared member that still equals what its SourceText decodes to is written as
// that text.
std::string encode_request(const ChatCompletionRequest& request);
// Forgets every source text of the request: it is then written anew, as the
// records say (what the strict dialect writes, undeclared members kept).
void forget_source_texts(ChatCompletionRequest& request);
std::string encode_message(const ChatMessage& message);
std::string encode_content(const MessageContent& content);
std::string encode_content_part(const ContentPart& part);
std::string encode_image_url(const ImageUrl& image_url);
std::string encode_response(const ChatCompletionResponse& response);

}  // namespace quorvane::types

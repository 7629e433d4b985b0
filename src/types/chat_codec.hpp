#pragma once
// JSON form of the chat records: exact decoding (messages with path, line and
// column), compact encoding in declared member order, and the refusals of a
// chat request body.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error/payloads.hpp"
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
std::expected<ChatCompletionRequest, JsonError> decode_request(std::string_view body,
                                                               Dialect dialect = Dialect::Strict);
// Decodes one chat completion answer (all members required).
std::expected<ChatCompletionResponse, JsonError> decode_response(std::string_view body);

// Compact JSON, members in declared order, absent optionals left out.
std::string encode_request(const ChatCompletionRequest& request);
std::string encode_message(const ChatMessage& message);
std::string encode_content(const MessageContent& content);
std::string encode_content_part(const ContentPart& part);
std::string encode_image_url(const ImageUrl& image_url);
std::string encode_response(const ChatCompletionResponse& response);

// Refusals of a chat request body, answered with content type "text/plain; charset=utf-8".
struct BodyRefusal {
  int status = 400;
  std::string body;
};
inline constexpr std::string_view kRefusalContentType = "text/plain; charset=utf-8";
inline constexpr std::size_t kMaxBodyBytes = 2 * 1024 * 1024;

// content_type: the request's Content-Type header if any; body_over_limit: the transport
// saw more than kMaxBodyBytes (body then holds a prefix or nothing). Checks, in order:
// content type (415), size (413), JSON syntax (400), record shape (422).
std::expected<ChatCompletionRequest, BodyRefusal> decode_chat_body(
    std::optional<std::string_view> content_type, std::string_view body, bool body_over_limit,
    Dialect dialect = Dialect::Strict);

}  // namespace quorvane::types

namespace quorvane::json {

// Parses exactly one value; non-space bytes after it are an error
// ("trailing characters at line … column …").
std::expected<Value, JsonError> parse(std::string_view text);
// Compact JSON; object members in ascending byte order of their names.
std::string write(const Value& value);

}  // namespace quorvane::json

#pragma once
// Refusals of a chat request body, decided before any handler code runs and
// answered as plain text: content type (415), then size (413), then JSON syntax
// (400), then record shape (422).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "types/chat.hpp"
#include "types/chat_codec.hpp"

namespace quorvane::server {

struct BodyRefusal {
  int status = 400;
  std::string body;
};
inline constexpr std::string_view kRefusalContentType = "text/plain; charset=utf-8";

// content_type: the request's Content-Type header if any; body_over_limit: the transport
// saw more than http::kMaxRequestBody (body then holds a prefix or nothing).
std::expected<types::ChatCompletionRequest, BodyRefusal> decode_chat_body(
    std::optional<std::string_view> content_type, std::string_view body, bool body_over_limit,
    types::Dialect dialect = types::Dialect::Strict);

}  // namespace quorvane::server

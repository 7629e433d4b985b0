// Refusals of a chat request body, decided before any handler code runs:
// content type (415), then size (413), then JSON syntax (400), then shape (422).

#include "server/chat_body.hpp"

#include <cctype>

#include "http/message.hpp"
#include "text/ascii.hpp"

namespace quorvane::server {
namespace {

constexpr std::string_view kUnsupportedMediaType = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kTooLarge = "Failed to buffer the request body: length limit exceeded";
constexpr std::string_view kSyntaxPrefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view kDataPrefix = "Failed to deserialize the JSON body into the target type: ";

// The cast matters: std::isalnum is undefined for a negative argument, which a plain char of 0x80
// or above can become.
bool is_token_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void skip_spaces(std::string_view text, std::size_t& i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
}

// Reads the longest run of token characters from i and leaves i on the first character after it.
// The result is empty when none is there, which callers treat as a malformed header.
std::string_view take_token(std::string_view text, std::size_t& i) {
  const std::size_t start = i;
  while (i < text.size() && is_token_char(text[i])) ++i;
  return text.substr(start, i - start);
}

// Parameters after the media type: `; name=value` with a token or quoted value.
bool valid_parameters(std::string_view text, std::size_t i) {
  for (;;) {
    skip_spaces(text, i);
    if (i == text.size()) return true;
    if (text[i++] != ';') return false;
    skip_spaces(text, i);
    // A semicolon with nothing after it is accepted, so application/json; passes.
    if (i == text.size()) return true;
    // No space is allowed around the equals sign: in charset = utf-8 the token ends at the space,
    // which is not '='.
    if (take_token(text, i).empty() || i == text.size() || text[i++] != '=') return false;
    if (i < text.size() && text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // A backslash takes the next character with it, so an escaped quote does not close the
        // value. If the backslash is the last character, i ends up one past the size, hence >=
        // rather than == below.
        if (text[i] == '\\') ++i;
      }
      if (i >= text.size()) return false;
      ++i;
    } else if (take_token(text, i).empty()) {
      return false;
    }
  }
}

// application/json or application/<anything>+json, case-insensitive, parameters allowed.
bool is_json_media_type(std::string_view header) {
  for (const char c : header) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte >= 0x7F) return false;
  }
  std::size_t i = 0;
  skip_spaces(header, i);
  const std::string_view type = take_token(header, i);
  if (i == header.size() || header[i++] != '/') return false;
  const std::string_view subtype = take_token(header, i);
  if (type.empty() || subtype.empty() || !valid_parameters(header, i)) return false;
  if (!text::iequals(type, "application")) return false;
  // Only what follows the last plus counts: application/problem+json gives json and passes,
  // application/json+xml gives xml and fails. Without a plus the whole subtype is compared.
  const std::size_t plus = subtype.rfind('+');
  const std::string_view suffix = plus == std::string_view::npos ? subtype : subtype.substr(plus + 1);
  return text::iequals(suffix, "json");
}

std::string error_text(const JsonError& error) {
  std::string text;
  if (!error.path.empty()) {
    text += error.path;
    text += ": ";
  }
  text += error.message;
  text += " at line ";
  text += std::to_string(error.line);
  text += " column ";
  text += std::to_string(error.column);
  return text;
}

}  // namespace

std::expected<types::ChatCompletionRequest, BodyRefusal> decode_chat_body(
    std::optional<std::string_view> content_type, std::string_view body, bool body_over_limit,
    types::Dialect dialect) {
  if (!content_type || !is_json_media_type(*content_type)) {
    return std::unexpected(BodyRefusal{415, std::string(kUnsupportedMediaType)});
  }
  // The flag is needed besides the size, because a body cut short by the transport can itself be
  // within the limit.
  if (body_over_limit || body.size() > http::kMaxRequestBody) {
    return std::unexpected(BodyRefusal{413, std::string(kTooLarge)});
  }
  auto request = types::decode_request(body, dialect);
  if (request) return std::move(*request);
  const JsonError& error = request.error();
  // Only Data errors get 422; every other category falls through to 400.
  if (error.category == JsonError::Category::Data) {
    return std::unexpected(BodyRefusal{422, std::string(kDataPrefix) + error_text(error)});
  }
  return std::unexpected(BodyRefusal{400, std::string(kSyntaxPrefix) + error_text(error)});
}

}  // namespace quorvane::server

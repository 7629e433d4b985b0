// The debug quoting of text and the HTTP rendering of an Error.

#include <string>
#include <string_view>

#include "error/error.hpp"
#include "error/json_escape.hpp"

namespace quorvane {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

}  // namespace

// Debug quoting: "\"", "\\", "\n", "\r", "\t" and "\0" get their short escapes;
// every other control byte (below 0x20, and 0x7F) becomes \u{X} with the
// shortest lower-case hex, e.g. ESC is \u{1b}. Non-ASCII bytes pass unchanged.
std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u{";
          if (byte >= 0x10) out += kHexDigits[byte >> 4];
          out += kHexDigits[byte & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

ErrorResponse into_response(const Error& error) {
  const ErrorInfo& info = error.info();
  const std::string message = error.display();
  std::string body;
  body.reserve(message.size() + info.code.size() + 40);
  body += R"({"error":{"code":")";
  body += info.code;
  body += R"(","message":")";
  append_json_escaped(body, message);
  body += "\"}}";
  return ErrorResponse{info.status, std::move(body)};
}

}  // namespace quorvane

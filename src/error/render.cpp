// The debug quoting of text and the HTTP rendering of an Error.

#include <string>
#include <string_view>

#include "error/error.hpp"
#include "error/escape.hpp"

namespace quorvane {

// Debug quoting: "\"", "\\", "\n", "\r", "\t" and "\0" get their short escapes;
// every other control byte (below 0x20, and 0x7F) becomes \u{X} with the
// shortest lower-case hex, e.g. ESC is \u{1b}. Non-ASCII bytes pass unchanged.
std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_debug_escaped(out, text);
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

// The Error value: its table of variants, display and debug forms.

#include "error/error.hpp"

#include <utility>

namespace quorvane {

// One row per ErrorKind, in declaration order: debug name, display prefix, HTTP
// status of the rendered response and its "code" word.
const std::array<ErrorInfo, 12> kErrorInfo{{
    {"Config", "Configuration error: ", 500, "CONFIG_ERROR"},
    {"Http", "HTTP request error: ", 502, "HTTP_ERROR"},
    {"Json", "JSON error: ", 400, "JSON_ERROR"},
    {"Llm", "LLM inference error: ", 502, "LLM_ERROR"},
    {"Intent", "Intent classification error: ", 500, "INTENT_ERROR"},
    {"Image", "Image processing error: ", 422, "IMAGE_ERROR"},
    {"Io", "IO error: ", 500, "IO_ERROR"},
    {"Timeout", "Timeout error: ", 504, "TIMEOUT_ERROR"},
    {"InvalidRequest", "Invalid request: ", 400, "INVALID_REQUEST"},
    {"Upstream", "Upstream error: ", 502, "UPSTREAM_ERROR"},
    {"Routing", "Routing error: ", 500, "ROUTING_ERROR"},
    {"ToolExecution", "Tool execution error: ", 500, "TOOL_EXECUTION_ERROR"},
}};

// The wrapping constructors each fix the kind that belongs to their payload type. info() indexes
// its table by kind_ while the cause accessors look at the payload alternative, so the two must
// agree.
Error::Error(ConfigError error) : kind_(ErrorKind::Config), payload_(std::move(error)) {}
Error::Error(HttpError error) : kind_(ErrorKind::Http), payload_(std::move(error)) {}
Error::Error(JsonError error) : kind_(ErrorKind::Json), payload_(std::move(error)) {}
Error::Error(IoError error) : kind_(ErrorKind::Io), payload_(std::move(error)) {}
// The kind is stored unchecked: passing ErrorKind::Io here would give an Error that reports the IO
// row but whose io_cause() is null.
Error::Error(ErrorKind kind, std::string detail) : kind_(kind), payload_(std::move(detail)) {}

namespace {

// Display and debug forms of each payload alternative.
struct PayloadDisplay {
  // std::visit needs an overload for each alternative of payload_, so a new payload type must be
  // added here and in PayloadDebug.
  std::string operator()(const std::string& text) const { return text; }
  std::string operator()(const ConfigError& e) const { return e.display(); }
  std::string operator()(const HttpError& e) const { return e.display(); }
  std::string operator()(const JsonError& e) const { return e.display(); }
  std::string operator()(const IoError& e) const { return e.display(); }
};

struct PayloadDebug {
  // Quoting keeps a text payload on one line and marks where it ends, since control characters
  // come out as escapes.
  std::string operator()(const std::string& text) const { return debug_quote(text); }
  std::string operator()(const ConfigError& e) const { return e.debug(); }
  std::string operator()(const HttpError& e) const { return e.debug(); }
  std::string operator()(const JsonError& e) const { return e.debug(); }
  std::string operator()(const IoError& e) const { return e.debug(); }
};

}  // namespace

// Error::timeout("no reply") selects the Timeout row and gives "Timeout error: no reply".
std::string Error::display() const {
  std::string out(info().prefix);
  out += std::visit(PayloadDisplay{}, payload_);
  return out;
}

std::string Error::debug() const {
  std::string out(info().name);
  out += '(';
  out += std::visit(PayloadDebug{}, payload_);
  out += ')';
  return out;
}

// The result is a reference into this Error, so it must not outlive it. An empty result does not
// prove a wrapped cause, because a text variant may hold an empty text.
const std::string& Error::detail() const {
  // Static, so that the returned reference stays valid after the call.
  static const std::string kEmpty;
  const auto* text = std::get_if<std::string>(&payload_);
  return text != nullptr ? *text : kEmpty;
}

}  // namespace quorvane

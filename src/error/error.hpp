#pragma once
// The one error type of the system and its HTTP rendering.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "error/config_error.hpp"
#include "error/http_error.hpp"
#include "error/io_error.hpp"
#include "error/json_error.hpp"

namespace quorvane {

enum class ErrorKind : std::uint8_t {
  Config, Http, Json, Llm, Intent, Image, Io, Timeout, InvalidRequest, Upstream, Routing,
  ToolExecution
};

struct ErrorInfo {
  std::string_view name;    // debug form
  std::string_view prefix;  // display form
  int status;               // HTTP status of into_response
  std::string_view code;    // "code" member of the error body
};

extern const std::array<ErrorInfo, 12> kErrorInfo;

class Error {
 public:
  // Wrapping conversions (the cause stays reachable).
  Error(ConfigError error);  // NOLINT(google-explicit-constructor)
  Error(HttpError error);            // NOLINT(google-explicit-constructor)
  Error(JsonError error);            // NOLINT(google-explicit-constructor)
  Error(IoError error);              // NOLINT(google-explicit-constructor)
  // Text variants; `kind` must not be Config, Http, Json or Io.
  Error(ErrorKind kind, std::string detail);

  static Error llm(std::string d) { return {ErrorKind::Llm, std::move(d)}; }
  static Error intent(std::string d) { return {ErrorKind::Intent, std::move(d)}; }
  static Error image(std::string d) { return {ErrorKind::Image, std::move(d)}; }
  static Error timeout(std::string d) { return {ErrorKind::Timeout, std::move(d)}; }
  static Error invalid_request(std::string d) { return {ErrorKind::InvalidRequest, std::move(d)}; }
  static Error upstream(std::string d) { return {ErrorKind::Upstream, std::move(d)}; }
  static Error routing(std::string d) { return {ErrorKind::Routing, std::move(d)}; }
  static Error tool_execution(std::string d) { return {ErrorKind::ToolExecution, std::move(d)}; }

  ErrorKind kind() const { return kind_; }
  const ErrorInfo& info() const { return kErrorInfo[static_cast<std::size_t>(kind_)]; }

  // Prefix + payload display text, e.g. "Upstream error: Failed to call upstream: …".
  std::string display() const;
  // Variant name + payload debug form in parentheses, e.g. Llm("x").
  std::string debug() const;

  // The wrapped lower-level error, when there is one.
  const ConfigError* config_cause() const { return std::get_if<ConfigError>(&payload_); }
  const HttpError* http_cause() const { return std::get_if<HttpError>(&payload_); }
  const JsonError* json_cause() const { return std::get_if<JsonError>(&payload_); }
  const IoError* io_cause() const { return std::get_if<IoError>(&payload_); }
  // The detail text of the text variants; empty for the wrapping ones.
  const std::string& detail() const;

 private:
  ErrorKind kind_;
  std::variant<std::string, ConfigError, HttpError, JsonError, IoError> payload_;
};

// An error rendered for a client: status, content type application/json and
// the compact body {"error":{"code":…,"message":…}}.
struct ErrorResponse {
  int status;
  std::string body;
};
ErrorResponse into_response(const Error& error);

// Debug form of a text: in double quotes, with backslash escapes for quotes,
// backslashes and control characters (\n, \r, \t and \0; any other byte below
// 0x20, and 0x7F, as \u{1b}-style shortest lower-case hex). Other bytes as is.
std::string debug_quote(std::string_view text);

}  // namespace quorvane

#pragma once
// Lower-level failures that the system's Error wraps as its cause. They live here,
// at the bottom of the module graph, so that every module can produce them.

#include <cstddef>
#include <string>
#include <variant>

namespace quorvane {

// An operating-system I/O failure.
struct IoError {
  int code = 0;         // errno value, 0 when the failure has no OS code
  std::string message;  // e.g. "Address already in use (os error 98)"

  static IoError from_errno(int code);
  static IoError other(std::string message);  // no OS code ("Server error: ...")
  const std::string& display() const { return message; }
  std::string debug() const;
};

// A failure of the outgoing HTTP client.
struct HttpError {
  enum class Kind { Builder, Url, Connect, Timeout, Status, Body, Cancelled, Other };
  Kind kind = Kind::Other;
  std::string message;  // the client's own words

  bool is_timeout() const { return kind == Kind::Timeout; }
  const std::string& display() const { return message; }
  std::string debug() const;
};

// A failure of the JSON reader: the message plus the place it was detected.
struct JsonError {
  enum class Category { Syntax, Eof, Data };
  Category category = Category::Syntax;
  std::string message;      // without position, e.g. "missing field `model`"
  std::string path;         // e.g. "messages[0].role"; empty for the body as a whole
  std::size_t line = 0;     // counted from 1
  std::size_t column = 0;   // counted from 1

  // "missing field `model` at line 1 column 23"
  std::string display() const;
  std::string debug() const;
};

// A failure of the YAML reader.
struct YamlError {
  std::string message;
  const std::string& display() const { return message; }
  std::string debug() const;
};

}  // namespace quorvane

namespace quorvane::config {

// The failure of loading the configuration.
class ConfigError {
 public:
  enum class Kind { FileRead, Parse, NotFound, Validation };

  static ConfigError file_read(IoError error);
  static ConfigError parse(YamlError error);
  static ConfigError not_found(std::string text);
  static ConfigError validation(std::string text);

  Kind kind() const { return kind_; }
  // "Failed to read configuration file: …", "Failed to parse configuration: …",
  // the not-found text itself, "Invalid configuration: …".
  std::string display() const;
  // Variant name, then the payload's debug form in parentheses:
  // Validation("server.bind must not be empty")
  std::string debug() const;
  // The text payload of NotFound and Validation; empty for the others.
  const std::string& text() const;
  // The underlying error of FileRead and Parse; null for the other variants.
  const IoError* io_cause() const { return std::get_if<IoError>(&payload_); }
  const YamlError* yaml_cause() const { return std::get_if<YamlError>(&payload_); }

 private:
  Kind kind_ = Kind::Validation;
  std::variant<std::string, IoError, YamlError> payload_;
};

}  // namespace quorvane::config

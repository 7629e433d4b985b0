#pragma once
// The failure of loading the configuration, one of the causes an Error wraps. It
// sits here, below the config module, because Error holds it.

#include <string>
#include <variant>

#include "error/io_error.hpp"
#include "error/yaml_error.hpp"

namespace quorvane {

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

}  // namespace quorvane

/*
 * Builds configuration errors and renders them as a user message or a debug form. The static
 * factories set a kind and the matching payload together, and display() and debug() choose the
 * payload type from the kind alone. The two must therefore agree, or std::get throws.
 */
#include "error/config_error.hpp"

#include <utility>

#include "error/error.hpp"

namespace quorvane {

ConfigError ConfigError::file_read(IoError error) {
  ConfigError e;
  e.kind_ = Kind::FileRead;
  e.payload_ = std::move(error);
  return e;
}

ConfigError ConfigError::parse(YamlError error) {
  ConfigError e;
  e.kind_ = Kind::Parse;
  e.payload_ = std::move(error);
  return e;
}

// Shares the string payload with validation(), so kind_ alone tells the two apart.
ConfigError ConfigError::not_found(std::string text) {
  ConfigError e;
  e.kind_ = Kind::NotFound;
  e.payload_ = std::move(text);
  return e;
}

ConfigError ConfigError::validation(std::string text) {
  ConfigError e;
  e.kind_ = Kind::Validation;
  e.payload_ = std::move(text);
  return e;
}

std::string ConfigError::display() const {
  switch (kind_) {
    case Kind::FileRead:
      return "Failed to read configuration file: " + std::get<IoError>(payload_).display();
    case Kind::Parse:
      return "Failed to parse configuration: " + std::get<YamlError>(payload_).display();
    case Kind::NotFound:
      return std::get<std::string>(payload_);
    case Kind::Validation:
      return "Invalid configuration: " + std::get<std::string>(payload_);
  }
  // Every enumerator returns above; this only covers a value outside the enum.
  return {};
}

std::string ConfigError::debug() const {
  switch (kind_) {
    case Kind::FileRead:
      return "FileRead(" + std::get<IoError>(payload_).debug() + ")";
    case Kind::Parse:
      return "Parse(" + std::get<YamlError>(payload_).debug() + ")";
    case Kind::NotFound:
      return "NotFound(" + debug_quote(std::get<std::string>(payload_)) + ")";
    case Kind::Validation:
      return "Validation(" + debug_quote(std::get<std::string>(payload_)) + ")";
  }
  return {};
}

const std::string& ConfigError::text() const {
  // The function returns a reference, so the empty fallback needs static lifetime.
  static const std::string kEmpty;
  const auto* text = std::get_if<std::string>(&payload_);
  return text != nullptr ? *text : kEmpty;
}

}  // namespace quorvane

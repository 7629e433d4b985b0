#pragma once
// A failure of the YAML reader (the cause inside a ConfigError).

#include <string>

namespace quorvane {

// A failure of the YAML reader.
struct YamlError {
  std::string message;
  const std::string& display() const { return message; }
  std::string debug() const;
};

}  // namespace quorvane

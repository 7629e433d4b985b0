/*
 * Builds the debug form of a YAML failure, quoting its message.
 */
#include "error/yaml_error.hpp"


#include "error/error.hpp"

namespace quorvane {

std::string YamlError::debug() const {
  return "YamlError { message: " + debug_quote(message) + " }";
}

}  // namespace quorvane

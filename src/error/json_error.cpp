/*
 * Formats a JSON reader failure for display, with its position, and for debugging, with its
 * category and path as well.
 */
#include "error/json_error.hpp"

#include <array>
#include <string_view>

#include "error/error.hpp"

namespace quorvane {

std::string JsonError::display() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string JsonError::debug() const {
  // Indexed by the numeric value of Category, so both lists must keep the same order.
  static constexpr std::array<std::string_view, 3> kCategoryNames{"Syntax", "Eof", "Data"};
  std::string out = "JsonError { category: ";
  out += kCategoryNames[static_cast<std::size_t>(category)];
  out += ", message: " + debug_quote(message) + ", path: " + debug_quote(path);
  out += ", line: " + std::to_string(line) + ", column: " + std::to_string(column) + " }";
  return out;
}

}  // namespace quorvane

/*
 * Builds the debug text of an HTTP client failure from its kind and quoted message.
 */
#include "error/http_error.hpp"

#include <array>
#include <string_view>

#include "error/error.hpp"

namespace quorvane {

std::string HttpError::debug() const {
  // Indexed by the value of Kind, so both orders must match: Timeout is 3, the fourth name.
  static constexpr std::array<std::string_view, 9> kKindNames{
      "Builder", "Url", "Connect", "Timeout", "Status", "Body", "Cancelled", "Other", "ShutDown"};
  std::string out = "HttpError { kind: ";
  out += kKindNames[static_cast<std::size_t>(kind)];
  out += ", message: " + debug_quote(message) + " }";
  return out;
}

}  // namespace quorvane

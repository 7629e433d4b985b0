/*
 * Looks up a header by name and cuts the path out of a request target; the views returned point
 * into the caller's strings or at a literal, so they must not outlive those strings.
 */
#include "http/message.hpp"

#include <boost/beast/core/string.hpp>

#include "http/target.hpp"

namespace quorvane::http {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const Header& header : headers) {
    if (boost::beast::iequals(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

namespace detail {

std::string_view path_of_target(std::string_view target) {
  if (!target.empty() && target.front() != '/' && target.front() != '*') {
    // Absolute form: skip "scheme://authority".
    const auto scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) {
      const auto path_start = target.find_first_of("/?", scheme_end + 3);
      if (path_start == std::string_view::npos || target[path_start] == '?') return "/";
      target.remove_prefix(path_start);
    }
  }
  return target.substr(0, target.find('?'));
}

}  // namespace detail

}  // namespace quorvane::http

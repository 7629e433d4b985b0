#pragma once
// Request-target helpers of the transport.

#include <string_view>

namespace quorvane::http::detail {

// The path of a request target: origin form up to the query, the path of an absolute
// form ("http://host/a?b" gives "/a"), "*" as is.
std::string_view path_of_target(std::string_view target);

}  // namespace quorvane::http::detail

#pragma once
#include <string_view>

namespace quorvane::cache {
// The log target of everything the cache writes.
inline constexpr std::string_view kLogTarget = "quorvane::cache";
}  // namespace quorvane::cache

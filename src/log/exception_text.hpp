#pragma once
// What a caught exception says, for a log line.

#include <exception>
#include <string>
#include <string_view>

namespace quorvane::log {

// The exception's what(), or `fallback` for one that is not a std::exception.
inline std::string describe_exception(const std::exception_ptr& failure, std::string_view fallback) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string(fallback);
  }
}

}  // namespace quorvane::log

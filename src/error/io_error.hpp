#pragma once
// An operating-system I/O failure, one of the causes an Error wraps.

#include <string>

namespace quorvane {

// An operating-system I/O failure.
struct IoError {
  int code = 0;         // errno value, 0 when the failure has no OS code
  std::string message;  // e.g. "Address already in use (os error 98)"

  static IoError from_errno(int code);
  static IoError other(std::string message);  // no OS code ("Server error: ...")
  const std::string& display() const { return message; }
  std::string debug() const;
};

}  // namespace quorvane

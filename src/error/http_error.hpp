#pragma once
// A failure of the outgoing HTTP client, one of the causes an Error wraps.

#include <string>

namespace quorvane {

// A failure of the outgoing HTTP client. Cancelled: the caller stopped waiting (it
// left); ShutDown: the client itself was stopped or destroyed under the call, which
// says nothing about the caller.
struct HttpError {
  enum class Kind { Builder, Url, Connect, Timeout, Status, Body, Cancelled, Other, ShutDown };
  Kind kind = Kind::Other;
  std::string message;  // the client's own words

  bool is_timeout() const { return kind == Kind::Timeout; }
  const std::string& display() const { return message; }
  std::string debug() const;
};

}  // namespace quorvane

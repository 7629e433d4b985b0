#pragma once
// Deadlines of client connections. A zero duration turns that deadline off.

#include <chrono>
#include <cstdint>

namespace quorvane::http {

struct ConnectionLimits {
  using Duration = std::chrono::steady_clock::duration;

  // From accept, or from the end of the previous response, until a whole request has
  // arrived (a kept-alive connection counts it from the first byte of the request);
  // on HTTP/2 also the connection preface and the client's SETTINGS.
  Duration header_timeout = std::chrono::seconds(60);
  // A kept-alive HTTP/1.1 connection waiting for its next request; an HTTP/2
  // connection with no open stream.
  Duration idle_timeout = std::chrono::seconds(75);
  // A response write during which the client takes no byte.
  Duration send_timeout = std::chrono::seconds(60);

  // Seconds as configured; values too large for the clock are clamped to a century.
  static ConnectionLimits from_seconds(std::uint64_t header, std::uint64_t idle, std::uint64_t send) {
    constexpr std::uint64_t kCentury = 100ULL * 365 * 24 * 3600;
    const auto clamp = [](std::uint64_t secs) -> Duration {
      return std::chrono::seconds(static_cast<std::int64_t>(secs < kCentury ? secs : kCentury));
    };
    return ConnectionLimits{clamp(header), clamp(idle), clamp(send)};
  }
};

}  // namespace quorvane::http

#pragma once
// Pressure on the client side: a client reading a fast stream very slowly (the proxy's
// memory must stay bounded: backpressure, not buffering), and 10,000 idle connections
// held and released (the proxy keeps answering, and gives every descriptor back).

#include <cstddef>
#include <string>

namespace quorvane::soak {

struct PressureOptions {
  std::string binary;
  std::size_t stream_bytes = 128u << 20;  // size of the stream the slow client asks for
  std::size_t idle_connections = 10'000;
};

// Runs both cases and prints their figures; returns whether both passed (a case that
// cannot run here, such as too low a descriptor limit, is reported and skipped).
bool run_pressure(const PressureOptions& options);

}  // namespace quorvane::soak

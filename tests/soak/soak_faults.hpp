#pragma once
// The fault matrix: the upstream API and the local model refuse the connection, hang
// before the head, hang mid-body, close mid-body or send a very large answer; each
// case states what the client must see, and the proxy must still serve afterwards.

#include <cstddef>
#include <string>

namespace quorvane::soak {

struct FaultOptions {
  std::string binary;
  std::size_t large_bytes = 200u << 20;
  // A non-streamed upstream answer above the 64 MiB cap must end as 502 "Failed to read
  // upstream response: …"; without it a large answer passed on whole passes too.
  bool expect_caps = false;
};

// Runs every case, prints the table; also sends a sample of every soak kind through a
// proxy logging at trace and checks no authorization value reached its output or log
// file. Returns whether everything passed.
bool run_faults(const FaultOptions& options);

}  // namespace quorvane::soak

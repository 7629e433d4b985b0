#pragma once
// The hostile phase: requests an attacker would send (oversized chunk extensions and
// trailers, transfer codings other than chunked, rebinding Host names) mixed into
// ordinary traffic, then a flood of 2 MiB bodies over both protocols against a small
// body budget. Passes when every hostile request gets its status, every ordinary
// request is answered as its kind requires, every flood request is answered (200, or
// 503 past the budget), and RSS stays within a bound set by the budget.

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvane::soak {

struct HostileOptions {
  std::string binary;
  std::size_t ordinary = 2'000;   // ordinary requests alongside the hostile ones
  std::size_t concurrency = 16;
  std::size_t rounds = 10;        // passes over the table of hostile requests
  std::size_t flood = 64;         // concurrent 2 MiB bodies per protocol
  std::size_t budget_mib = 64;    // server.max-inflight-body-mb of the proxy
};

// Then run_escapes.
bool run_hostile(const HostileOptions& options);

// Pass-through paths that would leave server.upstream-url and model names that would
// forge log lines, over both protocols, `rounds` times: every path refused 400 with
// nothing of it reaching the upstream, and no line of the log other than a real one.
bool run_escapes(const std::string& binary, std::size_t rounds);

// Sends `bytes` on a new connection and reads the status of the answer (0 when none
// came within 10 s). The peer may close before everything is sent: that is the point.
long raw_status(std::uint16_t port, const std::string& bytes);

}  // namespace quorvane::soak

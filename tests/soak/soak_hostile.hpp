#pragma once
// The hostile phase: requests an attacker would send (oversized chunk extensions and
// trailers, transfer codings other than chunked, rebinding Host names) mixed into
// ordinary traffic, then a flood of 2 MiB bodies over both protocols against a small
// body budget. Passes when every hostile request gets its status, every ordinary
// request is answered as its kind requires, every flood request is answered (200, or
// 503 past the budget), and RSS stays within a bound set by the budget.

#include <cstddef>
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

bool run_hostile(const HostileOptions& options);

}  // namespace quorvane::soak

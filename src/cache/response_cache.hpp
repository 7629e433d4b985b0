#pragma once
// The response cache as the configuration asks for it: the backend, the time to live
// and the clock, built once per process. make_response_cache is the one place a
// backend is chosen.

#include <chrono>
#include <functional>
#include <memory>

#include "cache/backend.hpp"
#include "cache/semantic_index.hpp"
#include "config/config.hpp"

namespace quorvane::cache {

struct ResponseCache {
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Null when cache.enabled is false: every request is then a bypass.
  std::shared_ptr<Backend> backend;
  std::chrono::milliseconds ttl{0};
  // Ages for max-age; the backend stores times from the same clock.
  Clock clock = [] { return std::chrono::system_clock::now(); };
};

// Null when cache.responses is off: no lookup, no header, today's bytes. With
// backend: redis the backend is left to each worker (a connection on its own loop).
std::shared_ptr<const ResponseCache> make_response_cache(const config::CacheConfig& config);

// The similarity index of cache.responses: semantic (null otherwise), one per process.
std::shared_ptr<SemanticIndex> make_semantic_index(const config::CacheConfig& config);

}  // namespace quorvane::cache

#pragma once
// Where cached answers are kept. A backend stores opaque values (the entry's own
// encoding) under keys with a time to live; what a key and a value are is decided
// above it. Backends are swappable: a file on disk for one proxy, a shared server for
// several.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::cache {

// What one key holds, and when it was stored (for max-age).
struct Stored {
  std::string value;
  std::chrono::system_clock::time_point stored_at;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Completes on the calling coroutine's executor and never blocks its loop. A backend
  // that cannot answer within its own short deadline, or at all, answers nothing: the
  // caller treats it as a miss. Never throws.
  virtual boost::asio::awaitable<std::optional<Stored>> lookup(std::string key) = 0;

  // Queued or sent without waiting for it; a failure is the backend's to log (rate-limited),
  // never the request's.
  virtual void insert(std::string key, std::string value, std::chrono::milliseconds ttl) = 0;

  // What the backend holds, as of its last write, where it knows (safe from any thread).
  struct Size {
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
  };
  virtual std::optional<Size> size() const { return std::nullopt; }
};

// What the x-quorvane-cache header says of one request.
enum class CacheStatus : unsigned char { Hit, Miss, Bypass };
std::string_view to_string(CacheStatus status);

}  // namespace quorvane::cache

#pragma once
// Cached answers kept in a Redis server, so that several proxies share them. One object
// per worker loop: it runs on that loop's executor (construction, calls, destruction),
// with one connection, and no thread hop. Each entry is one string key with a SET … PX
// time to live; its value holds the time it was stored (for max-age) and the entry.
// How much Redis keeps is Redis's own maxmemory and maxmemory-policy (see README).
//
// A server that is down, refuses the password or stops answering never slows a
// request: lookups then answer nothing at once (or after `lookup_timeout` for a server
// that was answering), inserts are dropped, one WARN per minute at most says so, and
// the connection is made again in the background every `retry_delay`. What waits for
// a slow Redis is bounded (`max_in_flight` commands, `max_in_flight_bytes` of entries);
// inserts past it are dropped.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cache/backend.hpp"
#include "cache/redis_url.hpp"
#include "cache/warn_throttle.hpp"

struct redisAsyncContext;

namespace quorvane::cache {

struct RedisOptions {
  std::string url = "redis://127.0.0.1:6379/0";
  std::string key_prefix = "quorvane:";                  // before every key the cache asks for
  std::chrono::milliseconds lookup_timeout{5};          // a slower answer is a miss
  std::chrono::milliseconds connect_timeout{1000};      // connect, sign in and PING
  std::chrono::milliseconds retry_delay{1000};          // between connection attempts
  std::chrono::milliseconds stall_limit{2000};          // no reply for this long: reconnect
  std::size_t max_in_flight = 1024;                     // commands sent, not yet answered
  std::size_t max_in_flight_bytes = 64 * 1024 * 1024;   // entries sent, not yet stored
  std::chrono::steady_clock::duration warn_window = std::chrono::minutes(1);
};

class RedisBackend final : public Backend, public std::enable_shared_from_this<RedisBackend> {
 public:
  // Fails only for a URL it cannot read (the reason never quotes the URL). Starts
  // connecting on `executor` at once; until that succeeds lookups are misses.
  static std::expected<std::shared_ptr<RedisBackend>, std::string> create(
      boost::asio::any_io_executor executor, RedisOptions options);
  ~RedisBackend() override;
  RedisBackend(const RedisBackend&) = delete;
  RedisBackend& operator=(const RedisBackend&) = delete;

  boost::asio::awaitable<std::optional<Stored>> lookup(std::string key) override;
  void insert(std::string key, std::string value, std::chrono::milliseconds ttl) override;

  // Signed in and answering (for tests and status).
  bool ready() const { return state_ == State::Ready; }

  // Pass-through for the reply callbacks (hiredis calls plain functions).
  struct Callbacks;

 private:
  enum class State { Waiting, Resolving, Connecting, Ready };

  RedisBackend(boost::asio::any_io_executor executor, RedisEndpoint endpoint, RedisOptions options);
  void start();
  void tick();
  void connect();
  void connect_to(const std::string& address);
  void drop(std::string_view reason);
  void lost(std::string_view reason);  // the context is gone already
  void became_ready();
  bool send(std::initializer_list<std::string_view> args, void (*callback)(redisAsyncContext*, void*, void*),
            void* data);
  void warn(std::string_view what);

  boost::asio::any_io_executor executor_;
  RedisEndpoint endpoint_;
  std::string display_;
  RedisOptions options_;
  boost::asio::steady_timer ticker_;
  boost::asio::ip::tcp::resolver resolver_;
  WarnThrottle throttle_;

  redisAsyncContext* context_ = nullptr;
  State state_ = State::Waiting;
  bool warned_down_ = false;  // a warning said it is down: say when it is back
  std::size_t in_flight_ = 0;
  std::size_t in_flight_bytes_ = 0;
  std::chrono::steady_clock::time_point next_attempt_{};
  std::chrono::steady_clock::time_point connect_deadline_{};
  std::chrono::steady_clock::time_point last_progress_{};
};

// The stored form of one entry: the store time in milliseconds since the epoch as 8
// bytes, most significant first, then the value. Decoding fails on fewer than 8 bytes.
std::string encode_redis_entry(std::string_view value, std::chrono::system_clock::time_point stored_at);
std::optional<Stored> decode_redis_entry(std::string_view bytes);

}  // namespace quorvane::cache

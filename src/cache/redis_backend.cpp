/*
 * Keeps one Redis connection going on an Asio loop and sends lookups and stores over it. tick()
 * starts the attempts and enforces their deadlines, taking the state from Waiting through
 * Resolving (for a host name) and Connecting to Ready; replies come back through Callbacks.
 * Outside Ready a lookup is a miss at once and an insert is discarded. Failures go through lost(),
 * which returns to Waiting until the retry delay has passed. No lock guards the state, so lookup()
 * and insert() belong on the thread that runs the executor.
 */
#include "cache/redis_backend.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "cache/redis_asio.hpp"
#include "cache/log_target.hpp"
#include "log/log.hpp"

namespace quorvane::cache {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;

// Retries and time limits are looked at once per tick, so each may take effect about this much
// late.
constexpr auto kTickPeriod = std::chrono::milliseconds(100);
// SET is the longest command with five: its name, the key, the entry, PX and the time. A longer
// one needs this raised, as send() fills arrays of this size.
constexpr std::size_t kMaxArgs = 5;

// A lookup waiting for its reply; shared by the awaiting coroutine and the callback.
struct PendingLookup {
  explicit PendingLookup(const asio::any_io_executor& executor) : timer(executor) {}
  // Both the time limit and the wake-up signal: on_lookup() cancels it to resume the coroutine.
  asio::steady_timer timer;
  std::optional<Stored> result;
  // Set by whichever comes first, the reply or the end of the wait; the other then leaves the
  // result alone.
  bool done = false;
};

// Empty for no reply or one without text. The view points into the reply, which hiredis frees
// after the callback, so copy what must last longer.
std::string_view reply_text(const redisReply* reply) {
  return reply == nullptr || reply->str == nullptr ? std::string_view()
                                                   : std::string_view(reply->str, reply->len);
}

RedisBackend* owner(const redisAsyncContext* context) {
  return static_cast<RedisBackend*>(context->data);
}

}  // namespace

// Puts the time in front as eight bytes of milliseconds since the epoch, most significant first:
// 1000 ms, or 0x3E8, becomes six zero bytes, 03 and E8.
std::string encode_redis_entry(std::string_view value, std::chrono::system_clock::time_point stored_at) {
  const auto millis = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(stored_at.time_since_epoch()).count());
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((millis >> (56 - 8 * i)) & 0xFFU);
  bytes.append(value);
  return bytes;
}

// Fewer than eight bytes cannot hold the time and give nothing; exactly eight give an empty value.
std::optional<Stored> decode_redis_entry(std::string_view bytes) {
  if (bytes.size() < 8) return std::nullopt;
  std::uint64_t millis = 0;
  // The cast matters where char is signed: a byte above 0x7F would otherwise extend its sign over
  // the higher bits.
  for (int i = 0; i < 8; ++i) millis = (millis << 8U) | static_cast<unsigned char>(bytes[i]);
  Stored stored;
  stored.stored_at = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(static_cast<std::int64_t>(millis)));
  stored.value.assign(bytes.substr(8));
  return stored;
}

// hiredis calls plain functions; these reach the backend through the context's data.
struct RedisBackend::Callbacks {
  // After a failed connect hiredis frees the context itself, so the loss is only recorded here,
  // through lost(), and nothing is freed.
  static void on_connect(const redisAsyncContext* context, int status) {
    if (status == REDIS_OK) return;  // ready once the PING of the handshake answers
    RedisBackend* self = owner(context);
    if (self->context_ == context) self->lost(context->errstr != nullptr ? context->errstr : "connect failed");
  }
  static void on_disconnect(const redisAsyncContext* context, int /*status*/) {
    RedisBackend* self = owner(context);
    // drop() and the destructor clear context_ before they free, so a connection we ended
    // ourselves is not reported as lost a second time.
    if (self->context_ == context) {
      self->lost(context->errstr != nullptr && context->err != 0 ? context->errstr : "connection closed");
    }
  }
  // Balances the count taken in send(). It must run for null replies too, which hiredis hands to
  // the waiting callbacks when a context goes away.
  static void replied(redisAsyncContext* context) {
    RedisBackend* self = owner(context);
    if (self->in_flight_ > 0) --self->in_flight_;
    self->last_progress_ = steady_clock::now();
  }
  // AUTH, SELECT: an error reply (wrong password, no such database) ends the attempt.
  static void on_handshake(redisAsyncContext* context, void* raw, void* /*data*/) {
    replied(context);
    auto* reply = static_cast<redisReply*>(raw);
    RedisBackend* self = owner(context);
    // A null reply means the connection is ending, which is reported elsewhere.
    if (reply == nullptr || self->context_ != context) return;
    if (reply->type == REDIS_REPLY_ERROR) self->drop(reply_text(reply));
  }
  static void on_ping(redisAsyncContext* context, void* raw, void* /*data*/) {
    replied(context);
    auto* reply = static_cast<redisReply*>(raw);
    RedisBackend* self = owner(context);
    // When AUTH or SELECT was refused, drop() has cleared context_, so a reply to the PING queued
    // behind them cannot make the backend ready.
    if (reply == nullptr || self->context_ != context || self->state_ != State::Connecting) return;
    if (reply->type == REDIS_REPLY_ERROR) {
      // A server that demands a password we did not send shows it here, by answering the PING with
      // an error.
      self->drop(reply_text(reply));
    } else {
      self->became_ready();
    }
  }
  static void on_lookup(redisAsyncContext* context, void* raw, void* data) {
    replied(context);
    // Takes back the pointer that lookup() released, so that it is freed on every path, even when
    // the lookup has given up.
    std::unique_ptr<std::shared_ptr<PendingLookup>> holder(static_cast<std::shared_ptr<PendingLookup>*>(data));
    PendingLookup& pending = **holder;
    auto* reply = static_cast<redisReply*>(raw);
    if (pending.done) return;  // the lookup gave up already
    pending.done = true;
    // An absent key arrives as a nil reply, not a string; like an error or a null reply it leaves
    // the result empty, which is a miss.
    if (reply != nullptr && reply->type == REDIS_REPLY_STRING) pending.result = decode_redis_entry(reply_text(reply));
    pending.timer.cancel();
  }
  // `data` carries the entry's size.
  static void on_store(redisAsyncContext* context, void* raw, void* data) {
    replied(context);
    RedisBackend* self = owner(context);
    // Takes off what insert() added for this entry, stopping at zero so that the unsigned count
    // cannot wrap.
    self->in_flight_bytes_ -= std::min(self->in_flight_bytes_, reinterpret_cast<std::uintptr_t>(data));
    auto* reply = static_cast<redisReply*>(raw);
    if (reply != nullptr && reply->type == REDIS_REPLY_ERROR) {
      owner(context)->warn(fmt::format("refused to store an entry ({})", reply_text(reply)));
    }
  }
};

// Fails only for a URL that does not parse. An unreachable server is no error here, since
// connecting begins later, in tick().
std::expected<std::shared_ptr<RedisBackend>, std::string> RedisBackend::create(
    asio::any_io_executor executor, RedisOptions options) {
  auto endpoint = parse_redis_url(options.url);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  std::shared_ptr<RedisBackend> backend(
      new RedisBackend(std::move(executor), std::move(*endpoint), std::move(options)));
  // Not done in the constructor: weak_from_this() yields nothing until a shared_ptr owns the
  // object.
  backend->start();
  return backend;
}

RedisBackend::RedisBackend(asio::any_io_executor executor, RedisEndpoint endpoint, RedisOptions options)
    : executor_(std::move(executor)),
      endpoint_(std::move(endpoint)),
      display_(endpoint_.display()),
      options_(std::move(options)),
      ticker_(executor_),
      resolver_(executor_),
      throttle_(options_.warn_window) {}

// The timer and the resolver cancel their waits as they go; those handlers hold only
// a weak pointer.
RedisBackend::~RedisBackend() {
  if (context_ != nullptr) {
    // Cleared first, so that a disconnect callback run by the free does not call lost() on an
    // object being destroyed.
    redisAsyncContext* context = std::exchange(context_, nullptr);
    redisAsyncFree(context);  // answers every waiting lookup with nothing
  }
}

void RedisBackend::start() {
  std::weak_ptr<RedisBackend> weak = weak_from_this();
  asio::post(executor_, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
}

// Connection attempts, their deadline and the stall check, on one timer.
void RedisBackend::tick() {
  const auto now = steady_clock::now();
  if (state_ == State::Waiting && now >= next_attempt_) {
    connect();
  } else if ((state_ == State::Resolving || state_ == State::Connecting) && now >= connect_deadline_) {
    // The cancelled handler still runs, later, and returns on finding the state no longer
    // Resolving.
    if (state_ == State::Resolving) resolver_.cancel();
    drop(fmt::format("no answer within {} ms", options_.connect_timeout.count()));
  } else if (state_ == State::Ready && in_flight_ > 0 && now - last_progress_ >= options_.stall_limit) {
    drop(fmt::format("no reply for {} ms", options_.stall_limit.count()));
  }
  // Armed again whatever happened above, because the next retry depends on it. The weak pointer
  // lets the backend be destroyed between ticks.
  ticker_.expires_after(kTickPeriod);
  std::weak_ptr<RedisBackend> weak = weak_from_this();
  ticker_.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->tick();
  });
}

// A literal address goes straight to connect_to(); a name gets there from the resolver's handler.
// The deadline is set only here, so resolving and handshake share one connect_timeout.
void RedisBackend::connect() {
  connect_deadline_ = steady_clock::now() + options_.connect_timeout;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(endpoint_.host, ec);
  if (!ec) {
    connect_to(address.to_string());
    return;
  }
  state_ = State::Resolving;  // a name: resolved off the loop, never by hiredis
  std::weak_ptr<RedisBackend> weak = weak_from_this();
  resolver_.async_resolve(endpoint_.host, std::to_string(endpoint_.port),
                          [weak](const boost::system::error_code& error,
                                 const asio::ip::tcp::resolver::results_type& results) {
                            auto self = weak.lock();
                            if (!self || self->state_ != State::Resolving) return;
                            if (error || results.empty()) {
                              self->lost(error ? error.message() : "the name has no address");
                              return;
                            }
                            // Redis listens on IPv4 by default, and "localhost" may
                            // list ::1 first.
                            auto chosen = results.begin();
                            for (auto it = results.begin(); it != results.end(); ++it) {
                              if (it->endpoint().address().is_v4()) {
                                chosen = it;
                                break;
                              }
                            }
                            self->connect_to(chosen->endpoint().address().to_string());
                          });
}

void RedisBackend::connect_to(const std::string& address) {
  state_ = State::Connecting;
  redisAsyncContext* context = redisAsyncConnect(address.c_str(), endpoint_.port);
  if (context == nullptr) {
    lost("out of memory");
    return;
  }
  if (context->err != 0) {
    // Copied because errstr is part of the context that is freed next.
    const std::string reason = context->errstr;
    redisAsyncFree(context);
    lost(reason);
    return;
  }
  // Must be set before any callback can run, as owner() reads the backend from it.
  context->data = this;
  if (!attach_redis_to_asio(context, executor_)) {
    redisAsyncFree(context);
    lost("the event loop refused the socket");
    return;
  }
  context_ = context;
  redisAsyncSetConnectCallback(context, &Callbacks::on_connect);
  redisAsyncSetDisconnectCallback(context, &Callbacks::on_disconnect);
  last_progress_ = steady_clock::now();
  // Queued before the socket is connected; hiredis sends them in order once it is.
  if (!endpoint_.password.empty()) {
    if (endpoint_.user.empty()) {
      send({"AUTH", endpoint_.password}, &Callbacks::on_handshake, nullptr);
    } else {
      send({"AUTH", endpoint_.user, endpoint_.password}, &Callbacks::on_handshake, nullptr);
    }
  }
  // A new Redis connection starts in database 0, so that one needs no SELECT.
  if (endpoint_.db != 0) send({"SELECT", std::to_string(endpoint_.db)}, &Callbacks::on_handshake, nullptr);
  // Sent last: Redis replies in order, so this answer marks the end of the handshake.
  send({"PING"}, &Callbacks::on_ping, nullptr);
}

void RedisBackend::became_ready() {
  state_ = State::Ready;
  // Logged only after a warned loss, so a first attempt that succeeds stays silent.
  if (warned_down_) log::info(kLogTarget, "Redis cache at {} is reachable again", display_);
  warned_down_ = false;
}

// Ends the current attempt or connection ourselves.
void RedisBackend::drop(std::string_view reason) {
  const std::string text(reason);  // may point into a reply that the free releases
  redisAsyncContext* context = std::exchange(context_, nullptr);
  lost(text);
  // Inside a hiredis callback this only marks the context, which is freed once the callback
  // returns; that lets the handshake callbacks call drop().
  if (context != nullptr) redisAsyncFree(context);
}

// Whatever the connection was, it is gone: wait, then try again.
void RedisBackend::lost(std::string_view reason) {
  context_ = nullptr;
  state_ = State::Waiting;
  next_attempt_ = steady_clock::now() + options_.retry_delay;
  warn(fmt::format("is unreachable ({}); every lookup is a miss until it is back", reason));
  warned_down_ = true;
}

// Nothing from admit() means stay silent; a number tells how many warnings were held back, and is
// mentioned unless it is 0.
void RedisBackend::warn(std::string_view what) {
  const auto held_back = throttle_.admit();
  if (!held_back) return;
  if (*held_back == 0) {
    log::warn(kLogTarget, "Redis cache at {} {}", display_, what);
  } else {
    log::warn(kLogTarget, "Redis cache at {} {} ({} similar warnings held back)", display_, what, *held_back);
  }
}

// Passing lengths lets keys and entries hold zero bytes. hiredis copies the arguments into its own
// buffer, so they need to live only for this call. On false the callback will not run, and the
// caller still owns whatever data points to.
bool RedisBackend::send(std::initializer_list<std::string_view> args,
                        void (*callback)(redisAsyncContext*, void*, void*), void* data) {
  std::array<const char*, kMaxArgs> argv{};
  std::array<std::size_t, kMaxArgs> lengths{};
  std::size_t count = 0;
  for (std::string_view arg : args) {
    argv[count] = arg.data();
    lengths[count] = arg.size();
    ++count;
  }
  if (redisAsyncCommandArgv(context_, callback, data, static_cast<int>(count), argv.data(), lengths.data()) !=
      REDIS_OK) {
    return false;
  }
  // An idle connection restarts the stall clock with its first command; otherwise the quiet time
  // before it would count, and the next tick could drop a working connection.
  if (in_flight_++ == 0) last_progress_ = steady_clock::now();
  return true;
}

// Sends a GET, then sleeps on the timer until on_lookup() cancels it or lookup_timeout passes.
// With max_in_flight commands already out it gives a miss rather than queue another.
asio::awaitable<std::optional<Stored>> RedisBackend::lookup(std::string key) {
  if (state_ != State::Ready || in_flight_ >= options_.max_in_flight) co_return std::nullopt;
  auto pending = std::make_shared<PendingLookup>(executor_);
  const std::string full_key = options_.key_prefix + key;
  // The callback gets a shared_ptr of its own, so the pending lookup outlives this coroutine if
  // the reply comes late. Until the release below, the unique_ptr frees it should send() fail.
  auto holder = std::make_unique<std::shared_ptr<PendingLookup>>(pending);
  if (!send({"GET", full_key}, &Callbacks::on_lookup, holder.get())) co_return std::nullopt;
  holder.release();  // NOLINT(bugprone-unused-return-value): the callback owns it now
  pending->timer.expires_after(options_.lookup_timeout);
  // Cancelling the timer is the normal wake-up, so its error has to come back as a value instead
  // of an exception.
  if (!pending->done) co_await pending->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!pending->done) {
    pending->done = true;  // a reply after this is dropped
    // Waking without a reply has two causes. Asking for the cancellation state keeps a cancelled
    // request from being logged as a slow Redis.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;  // the client left
    warn(fmt::format("did not answer a lookup within {} ms; counted as a miss",
                     options_.lookup_timeout.count()));
    co_return std::nullopt;
  }
  co_return std::move(pending->result);
}

// Returns without waiting; on_store() settles the count when Redis replies. With a byte limit of
// 100 and 80 in flight, a value of 30 bytes is dropped and one of 20 is sent. Redis rejects a PX
// time of 0, hence the check on ttl.
void RedisBackend::insert(std::string key, std::string value, std::chrono::milliseconds ttl) {
  // Bounded while Redis reads slowly: what hiredis still holds to send is dropped past it.
  if (state_ != State::Ready || in_flight_ >= options_.max_in_flight || ttl.count() <= 0 ||
      in_flight_bytes_ + value.size() > options_.max_in_flight_bytes) {
    return;
  }
  const std::string full_key = options_.key_prefix + key;
  const std::string entry = encode_redis_entry(value, std::chrono::system_clock::now());
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the size rides in the callback's pointer
  void* size = reinterpret_cast<void*>(static_cast<std::uintptr_t>(entry.size()));
  if (send({"SET", full_key, entry, "PX", std::to_string(ttl.count())}, &Callbacks::on_store, size)) {
    // Counted only once hiredis has taken the command, because only then will on_store() subtract
    // the same size.
    in_flight_bytes_ += entry.size();
  }
}

}  // namespace quorvane::cache

#pragma once
// One multi handle (one connection pool) driven by the event loop of the calls that
// use it: curl tells the driver which sockets to watch and when to wake it
// (CURLMOPT_SOCKETFUNCTION / CURLMOPT_TIMERFUNCTION), the loop tells curl what
// became ready. No thread of its own.
//
// The loop the driver runs on is its home. A driver without transfers moves to the
// loop of the next call, so a client may serve one io_context after another; a
// call from another loop while the home is busy is handed to the home and still
// works, only with a hop. When the home io_context is destroyed, its transfers
// fail and the driver waits, homeless, for its next call. Every curl call on the
// multi handle or its easy handles runs on the home thread under mutex_.

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error/http_error.hpp"

namespace quorvane::client::detail {

class Transfer;
class LoopService;

class Driver : public std::enable_shared_from_this<Driver> {
 public:
  enum class Op { Add, Cancel, Resume };

  static std::expected<std::shared_ptr<Driver>, HttpError> start();
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Starts a transfer on `loop` (the caller's io_context), moving there when idle.
  // False once stop() has begun.
  bool add(std::shared_ptr<Transfer> transfer, boost::asio::io_context& loop);
  // Cancel or Resume a transfer: at once when called on the home thread, else
  // posted there. Without a home there is nothing left to do.
  void post(Op op, std::shared_ptr<Transfer> transfer);
  // Fails every transfer still running or queued and closes the pool's connections.
  void stop();

  // Easy handles are reused: a reset handle keeps no options of its last transfer.
  CURL* take_easy();
  void give_back_easy(CURL* easy);
  // URLs are parsed once: a copy of the parsed form of a URL an earlier transfer
  // parsed and found to be http(s), or nullptr. The copy is the caller's to free.
  CURLU* copy_known_url(const std::string& url);
  void remember_url(const std::string& url, CURLU* parsed);
  // Lets the driver open and close the connection sockets of `easy`'s transfer (part of
  // preparing every transfer: a reset handle forgets it).
  void adopt_sockets(CURL* easy);
  // curl looks the proxy variables up in the environment for every transfer. When none
  // was set as the driver started, `easy` is told "no proxy" instead: what the lookup
  // would find, without it.
  void skip_empty_proxy_lookup(CURL* easy) const;

 private:
  friend class LoopService;
  struct Command {
    Op op;
    std::shared_ptr<Transfer> transfer;
  };
  // A socket curl asked to be watched. A connection socket the driver opened for curl
  // (CURLOPT_OPENSOCKETFUNCTION) keeps its watch, and its registration with the loop's
  // reactor, until curl closes it through the driver (CURLOPT_CLOSESOCKETFUNCTION), so
  // a pooled connection is registered once, not once per transfer. Any other socket
  // curl hands over is let go when curl stops asking for it.
  struct Watch {
    explicit Watch(curl_socket_t socket, bool opened) : fd(socket), owned(opened) {}
    ~Watch();  // releases, never closes: closing is curl's decision
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    const curl_socket_t fd;
    const bool owned;  // opened through the driver; closed through it
    // Registered with the reactor on the first wait the socket needs.
    std::optional<boost::asio::posix::stream_descriptor> descriptor;
    int wanted = 0;  // CURL_POLL_IN / _OUT / _INOUT
    bool reading = false;  // a wait is pending
    bool writing = false;
    std::uint64_t generation = 0;  // of the waits; moves on when curl lets go
    bool ready_posted = false;  // readiness found by poll() is queued for on_ready
    int polled_rounds = 0;  // readiness found by poll() in a row
    void stop_waiting();
  };

  explicit Driver(CURLM* multi);

  // ---- mutex_ held
  void bind_locked(boost::asio::io_context& loop);
  void unbind_locked(const HttpError& reason);  // the home is going away
  bool on_home_thread_locked() const;
  void post_to_home_locked(Command command);
  void execute_locked(const Command& command);
  void collect_finished_locked();
  void socket_action_locked(curl_socket_t fd, int events);
  bool arm_locked(const std::shared_ptr<Watch>& watch);  // false: the reactor refused it
  void drop_watches_locked();  // the home is going away
  void act_locked(const std::shared_ptr<Watch>& watch, int events);
  void fail_all_locked(const HttpError& reason);
  void arm_timer_locked();

  // ---- home thread, from asio
  void on_timer_locked(std::uint64_t generation);
  void run_queued(const boost::asio::io_context* loop);
  void on_wait(const std::shared_ptr<Watch>& watch, std::uint64_t generation, int event,
               boost::system::error_code ec);
  void on_ready(const std::shared_ptr<Watch>& watch, int events);

  // ---- curl callbacks (inside a curl call, mutex_ held). They never run code of the
  // awaiting side: completions are posted, so nothing takes mutex_ again.
  static int socket_callback(CURL* easy, curl_socket_t fd, int what, void* self, void* socket_data);
  static int timer_callback(CURLM* multi, long timeout_ms, void* self);
  static curl_socket_t open_socket_callback(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int close_socket_callback(void* self, curl_socket_t fd);

  CURLM* const multi_;
  const bool proxy_in_environment_;
  std::mutex mutex_;
  bool stopping_ = false;
  LoopService* home_ = nullptr;
  boost::asio::io_context* loop_ = nullptr;
  std::vector<Command> queued_;  // posted to the home, not yet run
  bool run_posted_ = false;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::shared_ptr<boost::asio::steady_timer> timer_;
  std::uint64_t timer_generation_ = 0;  // wake-ups of an earlier home are ignored
  std::optional<std::chrono::steady_clock::time_point> wanted_;  // curl's wake-up time
  bool timer_armed_ = false;
  std::chrono::steady_clock::time_point timer_deadline_;  // the loop timer's, never later
  bool kick_posted_ = false;

  std::mutex pool_mutex_;
  std::vector<CURL*> idle_easy_;
  std::vector<std::pair<std::string, CURLU*>> known_urls_;  // most recent last
};

// The error of every transfer a client that is shutting down will not run.
const HttpError& shut_down_error();

}  // namespace quorvane::client::detail

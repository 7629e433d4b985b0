#pragma once
// Entry points of the two protocol drivers, started once a connection's first bytes
// tell its protocol.

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/admission.hpp"
#include "http/connection_limits.hpp"
#include "http/message.hpp"

namespace quorvane::http::detail {

// Limits shared by both protocols.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// One chunk's extensions (HTTP/1.1), without the chunk size.
inline constexpr std::size_t kMaxChunkExtension = 4 * 1024;

// What every connection of one listener shares.
struct ConnectionContext {
  Handler handler;
  ConnectionLimits limits;
  std::shared_ptr<ConnectionObserver> observer;  // may be null
  Admission admission;
};
using Context = std::shared_ptr<const ConnectionContext>;

// Reports one connection of a protocol to the listener's observer for as long as it
// lives (a member of each protocol's connection object, after its context).
class ConnectionTally {
 public:
  ConnectionTally(const Context& context, Protocol protocol)
      : observer_(context->observer.get()), protocol_(protocol) {
    if (observer_ != nullptr) observer_->opened(protocol_);
  }
  ~ConnectionTally() {
    if (observer_ != nullptr) observer_->closed(protocol_);
  }
  ConnectionTally(const ConnectionTally&) = delete;
  ConnectionTally& operator=(const ConnectionTally&) = delete;

 private:
  ConnectionObserver* observer_;
  Protocol protocol_;
};

// Reads the first bytes under the header deadline and hands the connection to the
// protocol they announce.
boost::asio::awaitable<void> run_connection(boost::asio::ip::tcp::socket socket, Context context,
                                            ConnectionSlot slot);

// Start a protocol driver on the socket's executor and return; the connection then
// runs on its own. `received` holds the bytes already read from the socket while
// sniffing; `accepted` is when the connection was accepted (the first header deadline
// counts from it).
void start_http1(boost::asio::ip::tcp::socket socket, std::string received, Context context,
                 std::chrono::steady_clock::time_point accepted, ConnectionSlot slot);
void start_h2(boost::asio::ip::tcp::socket socket, std::string received, Context context,
              std::chrono::steady_clock::time_point accepted, ConnectionSlot slot);
// The answer to a request refused for the body budget: the server's rendering plus
// `retry-after: 1`.
Response busy_response(const Admission& admission);

// A handler that threw: logged once at ERROR (quorvane::server), answered 500 with an
// empty body.
Response handler_failure_response(const std::exception_ptr& failure);
// A response body that threw once its head was sent: logged once at ERROR; the caller
// cuts the response off.
void log_body_failure(const std::exception_ptr& failure);

}  // namespace quorvane::http::detail

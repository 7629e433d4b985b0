// The start of every connection: its first bytes, read under the header deadline,
// tell the protocol (the full HTTP/2 preface, or any byte that differs from it).
// Also what both protocols do with a handler that throws.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <string_view>

#include "http/connection.hpp"
#include "http/deadline.hpp"
#include "log/exception_text.hpp"
#include "log/log.hpp"

namespace quorvane::http::detail {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Bytes taken from the socket at once while sniffing; what follows the preface or the
// start of a request is read by the protocol driver.
constexpr std::size_t kSniffRead = 1024;

// The socket while its protocol is unknown, with the deadline that closes it.
struct Sniffer : std::enable_shared_from_this<Sniffer> {
  explicit Sniffer(tcp::socket s) : socket(std::move(s)), deadline(socket.get_executor()) {}
  tcp::socket socket;
  Deadline deadline;
  Clock::time_point accepted = Clock::now();
  char peek_byte = 0;
};

enum class Protocol { None, Http1, H2 };

}  // namespace

asio::awaitable<void> run_connection(tcp::socket socket, Context context, ConnectionSlot slot) {
  auto sniffer = std::make_shared<Sniffer>(std::move(socket));
  // clang-tidy 16 takes a plain lambda inside a coroutine for a coroutine.
  sniffer->deadline.set(sniffer->accepted, context->limits.header_timeout,
                        [sniffer] {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
                          boost::system::error_code ignored;
                          sniffer->socket.close(ignored);
                        });
  std::string received;
  Protocol protocol = Protocol::None;
  while (protocol == Protocol::None) {
    // A 1-byte peek waits without a read buffer: a connection that says nothing holds
    // none. (A plain wait for readability could miss bytes that arrived before it.)
    auto [peek_ec, peeked] = co_await sniffer->socket.async_receive(
        asio::buffer(&sniffer->peek_byte, 1), tcp::socket::message_peek,
        asio::as_tuple(asio::use_awaitable));
    if (peek_ec || peeked == 0) break;
    const std::size_t old_size = received.size();
    received.resize(old_size + kSniffRead);
    boost::system::error_code ec;
    sniffer->socket.non_blocking(true, ec);  // what the peek saw is there: this never waits
    const std::size_t n =
        sniffer->socket.receive(asio::buffer(received.data() + old_size, kSniffRead), 0, ec);
    received.resize(old_size + n);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec || n == 0) break;  // gone (or timed out) before saying anything
    const std::size_t compared = std::min(received.size(), kPreface.size());
    if (received.compare(0, compared, kPreface, 0, compared) != 0) {
      protocol = Protocol::Http1;
    } else if (received.size() >= kPreface.size()) {
      protocol = Protocol::H2;
    }
  }
  sniffer->deadline.stop();
  if (protocol == Protocol::None) co_return;
  received.shrink_to_fit();
  tcp::socket taken = std::move(sniffer->socket);
  const Clock::time_point accepted = sniffer->accepted;
  sniffer.reset();
  // The drivers run on their own: this frame and its locals are not kept for the life
  // of the connection.
  if (protocol == Protocol::Http1) {
    start_http1(std::move(taken), std::move(received), std::move(context), accepted, std::move(slot));
  } else {
    start_h2(std::move(taken), std::move(received), std::move(context), accepted, std::move(slot));
  }
}

Response handler_failure_response(const std::exception_ptr& failure) {
  log::error(log::kServer, "Request handler failed: {}", log::describe_exception(failure, "unknown exception"));
  Response response;
  response.status = 500;
  response.body = std::string();
  return response;
}

Response busy_response(const Admission& admission) {
  Response response = admission.busy;
  response.headers.push_back(Header{"retry-after", "1"});
  return response;
}

void log_body_failure(const std::exception_ptr& failure) {
  log::error(log::kServer, "Response body failed: {}", log::describe_exception(failure, "unknown exception"));
}

}  // namespace quorvane::http::detail

#include "http/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "http/connection.hpp"
#include "log/log.hpp"

namespace quorvane::http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kAcceptPause = std::chrono::seconds(1);
// How often a listener at the connection limit looks again.
constexpr auto kFullPause = std::chrono::milliseconds(10);
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// "Too many open files (os error 24)": the operating system's words and its code.
std::string os_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return ec.message();
}

IoError io_error(const boost::system::error_code& ec) {
  const int code = ec.category() == boost::system::system_category() ? ec.value() : 0;
  return IoError{code, os_error_text(ec)};
}

// Failures that concern only the connection being accepted, not the listener.
bool is_connection_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused || ec == asio::error::interrupted ||
         ec == boost::system::errc::protocol_error;
}

// A strand for one connection. Over the io_context's own executor type when that is
// what the acceptor runs on: small enough that copies of it inside any_io_executor
// need no allocation.
asio::any_io_executor connection_strand(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(executor);
}

}  // namespace

std::expected<tcp::acceptor, IoError> bind_listener(asio::io_context& io,
                                                     const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(io_error(ec));
  return acceptor;
}

std::expected<tcp::acceptor, IoError> share_listener(asio::io_context& io, tcp::acceptor& listener) {
  const int fd = ::dup(listener.native_handle());
  if (fd < 0) return std::unexpected(io_error(boost::system::error_code(errno, boost::system::system_category())));
  boost::system::error_code ec;
  tcp::acceptor acceptor(io);
  acceptor.assign(listener.local_endpoint(ec).protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(io_error(ec));
  }
  return acceptor;
}

asio::awaitable<void> serve(tcp::acceptor acceptor, Handler handler, ConnectionLimits limits,
                            LoopThreads threads, Admission admission,
                            std::shared_ptr<ConnectionObserver> observer) {
  const auto context = std::make_shared<const detail::ConnectionContext>(std::move(handler), limits,
                                                                         std::move(observer), std::move(admission));
  const std::shared_ptr<ConnectionCount> connections = context->admission.connections;
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    // At the limit, connections wait in the listen queue (the kernel's backlog) rather
    // than take descriptors.
    if (connections && connections->open.load(std::memory_order_relaxed) >= connections->limit) {
      pause.expires_after(kFullPause);
      auto [wait_ec] = co_await pause.async_wait(use_tuple);
      if (wait_ec) co_return;
      continue;
    }
    // On a loop with several threads each connection gets its own strand, so that
    // its coroutines never run concurrently.
    const asio::any_io_executor connection_executor = threads == LoopThreads::One
                                                          ? acceptor.get_executor()
                                                          : connection_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(connection_executor, use_tuple);
    if (!ec) {
      // Small writes (a head, an event) go out at once instead of waiting for an ACK.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto executor = socket.get_executor();
      asio::co_spawn(executor, detail::run_connection(std::move(socket), context, ConnectionSlot(connections)),
                     asio::detached);
      continue;
    }
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (is_connection_error(ec)) continue;
    log::error(log::kServer, "accept error: {}", os_error_text(ec));
    pause.expires_after(kAcceptPause);
    auto [wait_ec] = co_await pause.async_wait(use_tuple);
    if (wait_ec) co_return;  // cancelled while pausing
  }
}

}  // namespace quorvane::http

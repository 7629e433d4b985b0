// Serving: the handlers' state, the listening socket and the worker threads.

#include "server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <vector>

#include "http/listener.hpp"
#include "log/log.hpp"
#include "server/router.hpp"

namespace quorvane::server {

std::expected<void, Error> Server::run() {
  auto handlers_state = state_.copy_for_handlers();
  if (!handlers_state) {
    std::fprintf(stderr, "Failed to clone pipeline: %s\n", handlers_state.error().display().c_str());
    std::exit(3);
  }
  const Router router(std::make_shared<const AppState>(std::move(*handlers_state)));

  log::info(log::kServer, "Starting QUORVANE proxy server on {}", format_socket_address(addr_));

  boost::asio::io_context io;
  auto acceptor = http::bind_listener(io, addr_);
  if (!acceptor) return std::unexpected(Error(std::move(acceptor.error())));

  std::exception_ptr failure;
  const auto& server = state_.config.server;
  const auto limits = http::ConnectionLimits::from_seconds(
      server.header_timeout_secs, server.idle_timeout_secs, server.send_timeout_secs);
  boost::asio::co_spawn(io, http::serve(std::move(*acceptor), router.as_handler(), limits),
                        [&](std::exception_ptr error) {
                          failure = error;
                          io.stop();
                        });

  const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& worker : workers) worker.join();

  std::string reason = "serving stopped";
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      reason = e.what();
    } catch (...) {
      reason = "unknown error";
    }
  }
  return std::unexpected(Error(IoError::other("Server error: " + reason)));
}

}  // namespace quorvane::server

#pragma once
// The HTTP service: state shared by the handlers, route table, serving.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "client/http_client.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "guard/guard.hpp"
#include "pipeline/pipeline.hpp"

namespace quorvane::server {

struct AppState {
  config::Config config;
  std::shared_ptr<const pipeline::Pipeline> pipeline;
  std::shared_ptr<client::HttpClient> http_client;
  std::shared_ptr<std::atomic<std::uint64_t>> request_counter;
  // Screens requests leaving for the upstream API; null when guard.secrets is off.
  std::shared_ptr<const guard::Guard> guard;

  // The handlers' copy: same client and counter, a newly built pipeline.
  std::expected<AppState, Error> copy_for_handlers() const;
};

// "127.0.0.1:8080" or "[::1]:8080"; host names are not resolved. On failure the
// text is the parser's message ("invalid socket address syntax").
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text);
// Address, colon, port; an IPv6 address in square brackets.
std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint);

class Server {
 public:
  // `guard` is built from config.guard by the caller (checked before start-up);
  // null when secrets are off.
  static std::expected<Server, Error> create(config::Config config,
                                             std::shared_ptr<const guard::Guard> guard);
  // Builds the router, logs the address, binds and serves until the process ends.
  // Returns only with an Io error (bind failure, serving failure).
  std::expected<void, Error> run();

  const AppState& state() const { return state_; }
  const boost::asio::ip::tcp::endpoint& addr() const { return addr_; }

 private:
  AppState state_;
  boost::asio::ip::tcp::endpoint addr_;
};

}  // namespace quorvane::server

#pragma once
// The HTTP service: state shared by the handlers, route table, serving.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "config/config.hpp"
#include "error/error.hpp"
#include "guard/guard.hpp"
#include "server/app_state.hpp"

namespace quorvane::server {


// "127.0.0.1:8080" or "[::1]:8080"; host names are not resolved. On failure the
// text is the parser's message ("invalid socket address syntax").
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text);
// Address, colon, port; an IPv6 address in square brackets.
std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint);

// Why Server::run ended.
struct RunError {
  enum class Stage : std::uint8_t {
    Workers,  // a worker's state could not be built
    Serving,  // binding or serving failed (an Io error)
  };
  Stage stage = Stage::Serving;
  Error error;
};

class Server {
 public:
  // Checks the bind address, and the configuration by building once what each
  // worker builds (a pipeline and an upstream client); keeps only the configuration,
  // the guard and the address. `guard` is built from config.guard by the caller
  // (checked before start-up); null when secrets are off.
  static std::expected<Server, Error> create(config::Config config,
                                             std::shared_ptr<const guard::Guard> guard);
  // Called on every worker's thread about once a second (for instance to give freed
  // memory back to the system); empty: nothing.
  using WorkerTick = std::function<void()>;
  // Builds one worker per usable CPU, logs the address, binds and serves until the
  // process ends. Returns only with the failure that ended it.
  std::expected<void, RunError> run(const WorkerTick& tick = {});

  const boost::asio::ip::tcp::endpoint& addr() const { return addr_; }

 private:
  Server(config::Config config, std::shared_ptr<const guard::Guard> guard, boost::asio::ip::tcp::endpoint addr)
      : config_(std::move(config)), guard_(std::move(guard)), addr_(std::move(addr)) {}

  config::Config config_;
  std::shared_ptr<const guard::Guard> guard_;
  boost::asio::ip::tcp::endpoint addr_;
};

}  // namespace quorvane::server

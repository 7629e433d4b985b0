#include <limits>

#include "server/server.hpp"

namespace quorvane::server {

std::expected<AppState, Error> AppState::copy_for_handlers() const {
  auto pipeline = pipeline::Pipeline::create(config);
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  AppState copy{config, std::make_shared<const pipeline::Pipeline>(std::move(*pipeline)),
                http_client, request_counter, guard};
  return copy;
}

std::expected<Server, Error> Server::create(config::Config config,
                                            std::shared_ptr<const guard::Guard> guard) {
  auto addr = parse_socket_address(config.server.bind);
  if (!addr) {
    return std::unexpected(Error(config::ConfigError::validation("Invalid bind address: " + addr.error())));
  }
  auto pipeline = pipeline::Pipeline::create(config);
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));

  constexpr auto kMaxSeconds = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
  const auto seconds = std::min(config.server.upstream_timeout_secs, kMaxSeconds);
  auto client = client::make_curl_client(
      client::ClientOptions{std::chrono::seconds(static_cast<std::int64_t>(seconds))});
  if (!client) {
    return std::unexpected(Error(config::ConfigError::validation(client.error().message)));
  }

  Server server;
  server.state_ = AppState{std::move(config),
                           std::make_shared<const pipeline::Pipeline>(std::move(*pipeline)),
                           std::move(*client), std::make_shared<std::atomic<std::uint64_t>>(0),
                           std::move(guard)};
  server.addr_ = *addr;
  return server;
}

}  // namespace quorvane::server

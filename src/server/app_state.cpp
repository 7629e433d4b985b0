#include <limits>

#include "server/app_state.hpp"

namespace quorvane::server {
namespace {

std::expected<std::shared_ptr<client::HttpClient>, Error> make_upstream_client(const config::Config& config) {
  constexpr auto kMaxSeconds = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
  const auto seconds = std::min(config.server.upstream_timeout_secs, kMaxSeconds);
  auto client = client::make_curl_client(
      client::ClientOptions{std::chrono::seconds(static_cast<std::int64_t>(seconds))});
  if (!client) {
    return std::unexpected(Error(ConfigError::validation(client.error().message)));
  }
  return std::move(*client);
}

}  // namespace

SharedState SharedState::from_config(const config::Config& config, std::shared_ptr<const guard::Guard> guard) {
  SharedState shared;
  shared.guard = std::move(guard);
  shared.model_health = std::make_shared<llm::ModelHealth>(std::chrono::seconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(config.llm.skip_after_failure_secs, 1'000'000'000))));
  return shared;
}

std::expected<AppState, Error> AppState::for_worker(config::Config config, const SharedState& shared) {
  auto pipeline = pipeline::Pipeline::create(config);
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  auto client = make_upstream_client(config);
  if (!client) return std::unexpected(std::move(client.error()));
  return AppState{std::move(config), std::make_shared<const pipeline::Pipeline>(std::move(*pipeline)),
                  std::move(*client), shared.request_counter, shared.guard, shared.model_health,
                  shared.response_cache};
}

}  // namespace quorvane::server

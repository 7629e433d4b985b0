/*
 * Builds the objects behind the request handlers in two steps: SharedState::from_config makes
 * process-wide ones, then AppState::for_worker gives a worker its own pipeline and HTTP clients
 * beside pointers to the shared ones. If the pipeline or a client cannot be built, for_worker
 * returns that error and no state.
 */
#include <limits>

#include "server/app_state.hpp"

#include "server/metrics_handlers.hpp"

namespace quorvane::server {
namespace {

std::expected<std::shared_ptr<client::HttpClient>, Error> make_client(std::uint64_t timeout_secs) {
  // The cap is 9223372036854775 seconds, so the value fits a signed 64-bit count even after
  // multiplying by 1000 for milliseconds.
  constexpr auto kMaxSeconds = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
  const auto seconds = std::min(timeout_secs, kMaxSeconds);
  auto client = client::make_curl_client(
      client::ClientOptions{std::chrono::seconds(static_cast<std::int64_t>(seconds))});
  if (!client) {
    return std::unexpected(Error(ConfigError::validation(client.error().message)));
  }
  return std::move(*client);
}

std::expected<std::shared_ptr<client::HttpClient>, Error> make_upstream_client(const config::Config& config) {
  return make_client(config.server.upstream_timeout_secs);
}

// Local answers: llm.answer-timeout-secs limits the wait for the first bytes (the
// handler's own deadline); the transfer as a whole gets the longer of the two limits,
// as a streamed answer may run as long as an upstream one.
std::expected<std::shared_ptr<client::HttpClient>, Error> make_answer_client(const config::Config& config) {
  // Null is a success here: the caller tests the expected, not the pointer inside it.
  if (!config.routing.local_answers_by_model()) return nullptr;
  return make_client(std::max(config.llm.answer_timeout_secs, config.server.upstream_timeout_secs));
}

}  // namespace

SharedState SharedState::from_config(const config::Config& config, std::shared_ptr<const guard::Guard> guard) {
  SharedState shared;
  shared.guard = std::move(guard);
  shared.model_health = llm::ModelHealth::from_config(config.llm);
  shared.classification_reuse = pipeline::ClassificationReuse::from_config(config.llm);
  // Needs shared.guard set above, as the registry is built from its raw pointer, which is null
  // without a guard.
  if (config.server.metrics) shared.metrics = make_metrics_registry(shared.guard.get());
  return shared;
}

std::expected<AppState, Error> AppState::for_worker(config::Config config, const SharedState& shared) {
  // Passes a copy, because config is read again for both clients and moved only into the state
  // below.
  auto pipeline = pipeline::Pipeline::create(config, {shared.classification_reuse, shared.model_health});
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  auto client = make_upstream_client(config);
  if (!client) return std::unexpected(std::move(client.error()));
  auto answer_client = make_answer_client(config);
  if (!answer_client) return std::unexpected(std::move(answer_client.error()));
  // With metrics on, each call adds a shard, so call this once per worker.
  AppState state{std::move(config),     std::make_shared<const pipeline::Pipeline>(std::move(*pipeline)),
                 std::move(*client),    shared.request_counter,
                 shared.guard,          shared.model_health,
                 std::move(*answer_client), shared.metrics,
                 shared.metrics ? &shared.metrics->add_shard() : nullptr, shared.response_cache, nullptr};
  return state;
}

}  // namespace quorvane::server

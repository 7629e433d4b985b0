#pragma once
// The state every handler reads: one worker's own objects (pipeline, upstream client:
// connection pools that never leave the worker's thread) beside the process-wide ones
// all workers share.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>

#include "cache/response_cache.hpp"
#include "client/http_client.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "guard/guard.hpp"
#include "llm/model_health.hpp"
#include "pipeline/pipeline.hpp"

namespace quorvane::server {

// Objects one process holds once and every worker points at. Each is safe to use from
// any worker; none holds a lock across a wait.
struct SharedState {
  std::shared_ptr<std::atomic<std::uint64_t>> request_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Screens requests leaving for the upstream API; null when guard.secrets is off.
  std::shared_ptr<const guard::Guard> guard;
  // Whether the local model is being skipped after a failure (llm.skip-after-failure-secs).
  std::shared_ptr<llm::ModelHealth> model_health;
  // Stored upstream answers; null when cache.responses is off. Built by Server::run
  // (once per process, not for the start-up check).
  std::shared_ptr<const cache::ResponseCache> response_cache;

  // The process-wide objects the configuration asks for, beside the given guard.
  static SharedState from_config(const config::Config& config, std::shared_ptr<const guard::Guard> guard);
};

struct AppState {
  config::Config config;
  std::shared_ptr<const pipeline::Pipeline> pipeline;
  std::shared_ptr<client::HttpClient> http_client;
  std::shared_ptr<std::atomic<std::uint64_t>> request_counter;
  // Screens requests leaving for the upstream API; null when guard.secrets is off.
  std::shared_ptr<const guard::Guard> guard;
  // Null in tests that build a state by hand: the local model is then never skipped.
  std::shared_ptr<llm::ModelHealth> model_health;
  // Null when cache.responses is off (and in tests that build a state by hand).
  std::shared_ptr<const cache::ResponseCache> response_cache;

  // A worker's state: its own pipeline and upstream client beside the shared objects.
  static std::expected<AppState, Error> for_worker(config::Config config, const SharedState& shared);
};

}  // namespace quorvane::server

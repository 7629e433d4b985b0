#pragma once
// The state every handler reads: one worker's own objects (pipeline, upstream client:
// connection pools that never leave the worker's thread) beside the process-wide ones
// all workers share.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "cache/response_cache.hpp"
#include "cache/semantic_cache.hpp"
#include "cache/semantic_index.hpp"
#include "client/http_client.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "guard/guard.hpp"
#include "llm/model_health.hpp"
#include "metrics/registry.hpp"
#include "pipeline/classification_reuse.hpp"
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
  // The model's recent classifications by latest user message (llm.reuse-classification-secs).
  std::shared_ptr<pipeline::ClassificationReuse> classification_reuse;
  // The counters behind /metrics; null when server.metrics is off.
  std::shared_ptr<metrics::Registry> metrics;
  // Stored upstream answers; null when cache.responses is off. Built by Server::run
  // (once per process, not for the start-up check).
  std::shared_ptr<const cache::ResponseCache> response_cache;
  // The questions whose answers are stored, by meaning (cache.responses: semantic).
  std::shared_ptr<cache::SemanticIndex> semantic_index;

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
  // Sends local answers to llm.endpoint (routing.local-answers: model); null otherwise.
  std::shared_ptr<client::HttpClient> answer_client;
  // With server.metrics: the registry and this worker's own shard of it (counted only
  // from the worker's thread); both null when off, and nothing is counted.
  std::shared_ptr<metrics::Registry> metrics_registry;
  metrics::Shard* metrics = nullptr;
  // Null when cache.responses is off (and in tests that build a state by hand). With
  // cache.backend: redis each worker has its own, on its own loop.
  std::shared_ptr<const cache::ResponseCache> response_cache;
  // With cache.responses: semantic, this worker's similarity lookups; null otherwise.
  std::shared_ptr<cache::SemanticCache> semantic_cache;

  // A worker's state: its own pipeline and upstream client beside the shared objects.
  static std::expected<AppState, Error> for_worker(config::Config config, const SharedState& shared);
  // The objects that live on the worker's own loop: a Redis connection and the similarity
  // lookups, as the cache section asks. Not for the start-up check (nothing runs there).
  std::expected<void, Error> attach_to_loop(const SharedState& shared, const boost::asio::any_io_executor& loop);
};

}  // namespace quorvane::server

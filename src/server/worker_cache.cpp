// The response cache's objects that belong to one worker's loop: a Redis connection
// (cache.backend: redis) and the similarity lookups (cache.responses: semantic), whose
// embedding calls go out through a client of the worker's own.

#include <algorithm>
#include <chrono>
#include <string>

#include "cache/embeddings_client.hpp"
#include "cache/redis_backend.hpp"
#include "server/app_state.hpp"

namespace quorvane::server {
namespace {

// Gives a worker's state the cache objects that must run on that worker's own loop. attach_to_loop
// first swaps the response cache for a copy with a Redis backend, if the configuration asks for
// one, then builds the similarity lookups over the shared index. The first step that fails ends
// the call with a configuration error.
constexpr std::string_view kChatSuffix = "/chat/completions";

// cache.embeddings-endpoint, or llm.endpoint with its /chat/completions made /embeddings.
std::string embeddings_url(const config::Config& config) {
  if (!config.cache.embeddings_endpoint.empty()) return config.cache.embeddings_endpoint;
  std::string url = config.llm.endpoint;
  // An endpoint ending in "/v1/chat/completions" becomes "/v1/embeddings"; one without the suffix,
  // such as "/v1", only has "/embeddings" appended.
  if (url.ends_with(kChatSuffix)) url.resize(url.size() - kChatSuffix.size());
  return url + "/embeddings";
}

std::expected<std::shared_ptr<const cache::ResponseCache>, Error> redis_cache(
    const cache::ResponseCache& shared, const config::CacheConfig& config, const boost::asio::any_io_executor& loop) {
  cache::RedisOptions options;
  options.url = config.redis_url;
  auto backend = cache::RedisBackend::create(loop, std::move(options));
  if (!backend) return std::unexpected(Error(ConfigError::validation("cache.redis_url: " + backend.error())));
  // Only the copy gets the loop-bound backend; the cache passed in is const and keeps its own.
  auto own = std::make_shared<cache::ResponseCache>(shared);
  own->backend = std::move(*backend);
  return own;
}

}  // namespace

std::expected<void, Error> AppState::attach_to_loop(const SharedState& shared,
                                                    const boost::asio::any_io_executor& loop) {
  // Without a response cache nothing is attached, not even the similarity lookups when a shared
  // index exists.
  if (!response_cache) return {};
  if (config.cache.enabled && config.cache.backend == "redis") {
    auto own = redis_cache(*response_cache, config.cache, loop);
    if (!own) return std::unexpected(std::move(own.error()));
    response_cache = std::move(*own);
  }
  if (shared.semantic_index) {
    auto http = client::make_curl_client(client::ClientOptions{std::chrono::seconds(2)});
    if (!http) return std::unexpected(Error(ConfigError::validation(http.error().message)));
    cache::EmbeddingsOptions options;
    options.url = embeddings_url(config);
    options.model = config.cache.embeddings_model.empty() ? config.llm.model : config.cache.embeddings_model;
    auto embeddings = std::make_shared<cache::EmbeddingsClient>(std::move(*http), std::move(options));
    // A threshold outside 0 to 1 is pulled to the nearer end: 1.5 becomes 1.0.
    semantic_cache = std::make_shared<cache::SemanticCache>(
        loop, shared.semantic_index, std::move(embeddings),
        cache::SemanticOptions{std::clamp(config.cache.similarity_threshold, 0.0F, 1.0F)});
  }
  return {};
}

}  // namespace quorvane::server

/*
 * Maps the cache configuration to the objects that serve it: a ResponseCache, with a SQLite
 * backend where one can be shared, and a similarity index. A null result or a null backend is how
 * a switched-off part is told to the callers.
 */
#include "cache/response_cache.hpp"

#include <algorithm>

#include "cache/log_target.hpp"
#include "config/duration.hpp"
#include "cache/sqlite_backend.hpp"
#include "log/log.hpp"

namespace quorvane::cache {
namespace {

constexpr std::string_view kFileName = "responses.sqlite3";

std::shared_ptr<Backend> make_sqlite_backend(const config::CacheConfig& config, const ResponseCache::Clock& clock) {
  SqliteOptions options;
  options.file = std::filesystem::path(config.cache_dir) / kFileName;
  // The cap of 2^30 MB keeps the product at 2^50 bytes at most, so a huge setting cannot overflow
  // 64 bits.
  options.max_bytes = std::min<std::uint64_t>(config.max_size_mb, 1ULL << 30U) * 1024 * 1024;
  options.clock = clock;
  return std::make_shared<SqliteBackend>(std::move(options));
}

}  // namespace

std::shared_ptr<const ResponseCache> make_response_cache(const config::CacheConfig& config) {
  if (config.responses == "off") return nullptr;
  auto cache = std::make_shared<ResponseCache>();
  cache->ttl = config::configured<std::chrono::minutes>(config.ttl_minutes);
  // A Redis backend is a connection on one worker's loop: each worker adds its own.
  if (config.enabled && config.backend != "redis") cache->backend = make_sqlite_backend(config, cache->clock);
  return cache;
}

std::shared_ptr<SemanticIndex> make_semantic_index(const config::CacheConfig& config) {
  // Without an enabled exact cache there would be no stored answers for the index's keys to point
  // at.
  if (config.responses != "semantic" || !config.enabled) return nullptr;
  SemanticIndexOptions options;
  options.entry_ttl = config::configured<std::chrono::minutes>(config.ttl_minutes);
  return std::make_shared<SemanticIndex>(options);
}

}  // namespace quorvane::cache

#include "cache/response_cache.hpp"

#include <algorithm>

#include "cache/log_target.hpp"
#include "cache/sqlite_backend.hpp"
#include "log/log.hpp"

namespace quorvane::cache {
namespace {

constexpr std::string_view kFileName = "responses.sqlite3";
constexpr std::uint64_t kMaxMinutes = 1'000'000'000;

std::shared_ptr<Backend> make_sqlite_backend(const config::CacheConfig& config, const ResponseCache::Clock& clock) {
  SqliteOptions options;
  options.file = std::filesystem::path(config.cache_dir) / kFileName;
  options.max_bytes = std::min<std::uint64_t>(config.max_size_mb, 1ULL << 30U) * 1024 * 1024;
  options.clock = clock;
  return std::make_shared<SqliteBackend>(std::move(options));
}

}  // namespace

std::shared_ptr<Backend> make_backend(const config::CacheConfig& config, const ResponseCache::Clock& clock) {
  if (config.backend == "redis") {
    // The shared backend plugs in here: return make_redis_backend(config, clock);
    log::warn(kLogTarget, "cache.backend redis is not part of this build: using the SQLite file under {}",
              config.cache_dir);
  }
  return make_sqlite_backend(config, clock);
}

std::shared_ptr<const ResponseCache> make_response_cache(const config::CacheConfig& config) {
  if (config.responses == "off") return nullptr;
  auto cache = std::make_shared<ResponseCache>();
  cache->ttl = std::chrono::minutes(static_cast<std::int64_t>(std::min(config.ttl_minutes, kMaxMinutes)));
  if (config.responses == "semantic") {
    // The similarity index plugs in beside the backend; until then exact matches only.
    log::warn(kLogTarget, "cache.responses semantic is not part of this build: caching exact matches only");
  }
  if (config.enabled) cache->backend = make_backend(config, cache->clock);
  return cache;
}

}  // namespace quorvane::cache

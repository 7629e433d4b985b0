// The response cache's keys: read, defaulted, checked.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config_test_support.hpp"

namespace quorvane::config {
namespace {

// Checks the cache section in three steps: the defaults, a text that sets the keys to other
// values, and the validation rules. Several rules depend on the responses mode, so the same number
// may be accepted in one mode and refused in another.
TEST(ConfigCacheKeys, AbsentKeysKeepTheCacheOff) {
  // The enabled key does not switch on response caching; that takes the responses key, which stays
  // "off" here.
  const auto config = Config::from_yaml("cache: {enabled: true}\n");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->cache.responses, "off");
  EXPECT_EQ(config->cache.backend, "sqlite");
  EXPECT_EQ(config->cache.redis_url, "redis://127.0.0.1:6379/0");
  EXPECT_EQ(config->cache.max_size_mb, 512U);
  EXPECT_EQ(config->cache.embeddings_endpoint, "");
  EXPECT_EQ(config->cache.embeddings_model, "");
}

TEST(ConfigCacheKeys, EveryKeyIsRead) {
  // No value here equals its default, so a key that was not read would be noticed.
  const auto config = Config::from_yaml(
      "cache:\n  responses: semantic\n  backend: redis\n  redis-url: \"redis://10.0.0.2:6380/1\"\n"
      "  max-size-mb: 64\n  embeddings-endpoint: \"http://127.0.0.1:8081/v1/embeddings\"\n"
      "  embeddings-model: nomic\n");
  ASSERT_TRUE(config) << config.error().debug();
  const CacheConfig& cache = config->cache;
  EXPECT_EQ(cache.responses, "semantic");
  EXPECT_EQ(cache.backend, "redis");
  EXPECT_EQ(cache.redis_url, "redis://10.0.0.2:6380/1");
  EXPECT_EQ(cache.max_size_mb, 64U);
  EXPECT_EQ(cache.embeddings_endpoint, "http://127.0.0.1:8081/v1/embeddings");
  EXPECT_EQ(cache.embeddings_model, "nomic");
}

TEST(ConfigCacheKeys, ValidationOfTheCacheSection) {
  // The size is checked once responses is on, and the threshold only for semantic: 5 passes with
  // exact, 1.5 fails with semantic, and 1.0 passes because the bound is inclusive. The backend
  // word is different: "disk" is refused even though responses is left at its default.
  testing::expect_validation({
      {"cache: {responses: exact}\n", std::nullopt},
      {"cache: {responses: Exact}\n", "cache.responses must be off, exact or semantic, not \"Exact\""},
      {"cache: {responses: \"\"}\n", "cache.responses must be off, exact or semantic, not \"\""},
      {"cache: {backend: disk}\n", "cache.backend must be sqlite or redis, not \"disk\""},
      {"cache: {responses: exact, max-size-mb: 0}\n", "cache.max_size_mb must be greater than 0"},
      // Checked only where they matter: the section's old keys loaded as before with the cache off.
      {"cache: {max-size-mb: 0, similarity-threshold: 5}\n", std::nullopt},
      {"cache: {responses: exact, similarity-threshold: 5}\n", std::nullopt},
      {"cache: {responses: semantic, similarity-threshold: 1.5}\n",
       "cache.similarity_threshold must be between 0.0 and 1.0"},
      {"cache: {responses: semantic, similarity-threshold: 1.0}\n", std::nullopt},
  });
}

}  // namespace
}  // namespace quorvane::config

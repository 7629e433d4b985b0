// The cache the configuration asks for: off by default, the SQLite file otherwise.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cache/response_cache.hpp"
#include "log/log.hpp"
#include "support/process.hpp"

namespace quorvane::cache {
namespace {

TEST(ResponseCacheConfig, WhatEachConfigurationBuilds) {
  struct Case {
    const char* name;
    const char* responses;
    const char* backend;
    bool enabled;
    bool built;         // a cache at all (the header is sent)
    bool backend_made;  // a backend (not every request a bypass)
  };
  const Case cases[] = {
      {"off", "off", "sqlite", true, false, false},
      {"exact", "exact", "sqlite", true, true, true},
      {"disabled", "exact", "sqlite", false, true, false},
      // Each worker adds its own connection to the shared server; no file is made.
      {"redis", "exact", "redis", true, true, false},
      {"semantic on the file", "semantic", "sqlite", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorvane::test::TempDir dir;
    config::CacheConfig config;
    config.responses = c.responses;
    config.backend = c.backend;
    config.enabled = c.enabled;
    config.ttl_minutes = 5;
    config.cache_dir = (dir.path() / "cache").string();
    log::Capture capture("quorvane::cache=trace");
    {
      auto cache = make_response_cache(config);
      EXPECT_EQ(cache != nullptr, c.built);
      if (cache) {
        EXPECT_EQ(cache->backend != nullptr, c.backend_made);
        EXPECT_EQ(cache->ttl, std::chrono::minutes(5));
      }
    }
    EXPECT_EQ(std::filesystem::exists(dir.path() / "cache" / "responses.sqlite3"), c.backend_made);
    const auto lines = capture.lines();
    EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
  }
}

}  // namespace
}  // namespace quorvane::cache

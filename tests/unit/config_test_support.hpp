#pragma once
// A table of configurations and what validating each one says.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace quorvane::config::testing {

struct ValidationCase {
  std::string yaml;
  std::optional<std::string> failure;  // the Validation text, none when valid
};

// Each configuration loads; validate() then passes, or fails with exactly `failure`.
inline void expect_validation(const std::vector<ValidationCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const auto config = Config::from_yaml(c.yaml);
    ASSERT_TRUE(config) << config.error().debug();
    const auto valid = config->validate();
    if (!c.failure) {
      EXPECT_TRUE(valid) << valid.error().debug();
      continue;
    }
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().kind(), ConfigError::Kind::Validation);
    EXPECT_EQ(valid.error().text(), *c.failure);
    EXPECT_EQ(valid.error().display(), "Invalid configuration: " + *c.failure);
  }
}

}  // namespace quorvane::config::testing

// The text-compression keys of the content strategy: read, defaulted, validated.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config_test_support.hpp"

namespace quorvane::config {
namespace {

// Pins how the strategy and roles settings of text compression behave: a section that names
// neither gets the strategy head and the single role user, and validation compares both settings
// by exact spelling, so Content fails where content passes, while an empty roles list is accepted.
TEST(ConfigTextCompression, StrategyAndRolesDefaultToTodaysCut) {
  const auto config = Config::from_yaml("text-compression:\n  max-lines-per-file: 50\n");
  ASSERT_TRUE(config) << config.error().debug();
  EXPECT_EQ(config->text_compression.strategy, "head");
  EXPECT_EQ(config->text_compression.roles, std::vector<std::string>{"user"});
  EXPECT_FALSE(config->text_compression.content());
}

TEST(ConfigTextCompression, StrategyAndRolesAreCheckedWhenValidated) {
  // The rows with bad values must still load, because expect_validation stops at a from_yaml error
  // before it reaches validate().
  testing::expect_validation({
      {"text-compression:\n  strategy: content\n  roles: [user, tool]\n", std::nullopt},
      {"text-compression:\n  strategy: head\n  roles: []\n", std::nullopt},
      {"text-compression:\n  strategy: smart\n", "text_compression.strategy must be head or content, not \"smart\""},
      {"text-compression:\n  strategy: Content\n",
       "text_compression.strategy must be head or content, not \"Content\""},
      {"text-compression:\n  roles: [user, assistant]\n",
       "text_compression.roles entry \"assistant\" is not user or tool"},
  });
}

}  // namespace
}  // namespace quorvane::config

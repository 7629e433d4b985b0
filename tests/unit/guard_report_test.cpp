// What a screening found, handed back to the caller: each rule once, in order of first
// appearance, with the number of secrets it matched; the same for both modes.

#include <gtest/gtest.h>

#include "guard_test_support.hpp"

namespace quorvane::guard {
namespace {

constexpr const char* kToken = "ghp_xEEsAoCaA2QTqpOoast0vQj8VMtbYo9Mqb5j";

TEST(GuardReport, CountsEachRuleOfOneScreening) {
  for (const char* mode : {"redact", "block"}) {
    const auto guard = testing::make_guard(mode);
    std::string body = std::string("a ") + kToken + " b " + testing::kAwsKeyId + " c " + kToken;
    Report found;
    const auto refusal = guard->screen_body(body, BodyKind::Text, &found);
    EXPECT_EQ(refusal.has_value(), std::string(mode) == "block") << mode;
    EXPECT_EQ(found.secrets, 3U) << mode;
    ASSERT_EQ(found.rule_ids.size(), 2U) << mode;
    EXPECT_EQ(found.rule_ids[0], "github-token") << mode;
    EXPECT_EQ(found.counts, (std::vector<std::size_t>{2, 1})) << mode;
  }
}

TEST(GuardReport, NothingFoundLeavesItEmpty) {
  std::string body = "no secrets here";
  Report found;
  EXPECT_FALSE(testing::default_guard().screen_body(body, BodyKind::Text, &found));
  EXPECT_EQ(found.secrets, 0U);
  EXPECT_TRUE(found.rule_ids.empty());
  EXPECT_TRUE(found.counts.empty());
}

}  // namespace
}  // namespace quorvane::guard

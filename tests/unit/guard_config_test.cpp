// The guard section: reading it from YAML and the checks made before serving.

#include <gtest/gtest.h>

#include "guard_test_support.hpp"

namespace quorvane::guard {
namespace {

config::Config read(std::string_view yaml) {
  auto config = config::Config::from_yaml(yaml);
  EXPECT_TRUE(config) << config.error().display();
  return config ? *config : config::Config{};
}

TEST(GuardConfig, DefaultsBuildNoGuard) {
  const config::GuardConfig defaults;
  EXPECT_EQ(defaults.secrets, "off");
  EXPECT_FALSE(defaults.rules);
  EXPECT_TRUE(defaults.extra_patterns.empty());
  auto guard = Guard::create(defaults);
  ASSERT_TRUE(guard);
  EXPECT_EQ(*guard, nullptr);
}

TEST(GuardConfig, ReadsModeRuleListAndExtraPatterns) {
  const auto config = read(
      "guard:\n  secrets: block\n  rules: [jwt, github-token]\n"
      "  extra-patterns:\n    - {id: my-token, regex: 'myco_[A-Za-z0-9]{32}'}\n");
  EXPECT_EQ(config.guard.secrets, "block");
  EXPECT_EQ(config.guard.rules, (std::vector<std::string>{"jwt", "github-token"}));
  ASSERT_EQ(config.guard.extra_patterns.size(), 1U);
  EXPECT_EQ(config.guard.extra_patterns[0], (config::GuardPattern{"my-token", "myco_[A-Za-z0-9]{32}"}));
  EXPECT_FALSE(read("guard: {rules: default}\n").guard.rules);
  EXPECT_EQ(read("guard: {secrets: off}\n").guard.secrets, "off");
}

TEST(GuardConfig, ReadingErrorsNameThePlace) {
  struct Case {
    std::string yaml, message;
  };
  const std::vector<Case> cases{
      {"guard:\n  rules: all\n",
       "guard.rules: invalid type: string \"all\", expected `default` or a sequence of rule ids at line 2 column 10"},
      {"guard:\n  extra-patterns:\n    - {id: a}\n", "guard.extra-patterns[0]: missing field `regex` at line 2 column 3"},
      {"guard:\n  extra-patterns: [x]\n",
       "guard.extra-patterns[0]: invalid type: string \"x\", expected a mapping with `id` and `regex` at line 2 column 20"},
  };
  for (const Case& c : cases) {
    auto config = config::Config::from_yaml(c.yaml);
    ASSERT_FALSE(config) << c.yaml;
    EXPECT_EQ(config.error().display(), "Failed to parse configuration: " + c.message) << c.yaml;
  }
}

TEST(GuardConfig, InvalidSectionsAreRefusedWithTheirReason) {
  struct Case {
    config::GuardConfig config;
    std::string message;
  };
  const std::vector<Case> cases{
      {{"warn", std::nullopt, {}}, "guard.secrets must be off, redact or block"},
      {{"redact", std::vector<std::string>{"jwt", "github"}, {}}, "guard.rules: unknown rule id `github`"},
      {{"redact", std::nullopt, {{"", "x"}}}, "guard.extra-patterns: an id must not be empty"},
      {{"redact", std::nullopt, {{"a b", "x"}}},
       "guard.extra-patterns: id `a b` may hold only letters, digits, '-', '_' and '.'"},
      {{"redact", std::nullopt, {{"jwt", "x"}}}, "guard.extra-patterns: id `jwt` is already taken"},
      {{"redact", std::nullopt, {{"a", "x"}, {"a", "y"}}}, "guard.extra-patterns: id `a` is already taken"},
      {{"redact", std::nullopt, {{"broken", "ab(c"}}},
       "guard: `broken` does not compile: Missing close parenthesis for group started at index 2."},
      {{"redact", std::nullopt, {{"empty", "x*"}}}, "guard: `empty` does not compile: Pattern matches empty buffer; use HS_FLAG_ALLOWEMPTY to enable support."},
      // Off still refuses patterns that would fail once switched on.
      {{"off", std::nullopt, {{"lookahead", "a(?=b)"}}}, "guard: `lookahead` does not compile: "},
  };
  for (const Case& c : cases) {
    auto guard = Guard::create(c.config);
    ASSERT_FALSE(guard) << c.message;
    EXPECT_TRUE(guard.error().display().starts_with("Invalid configuration: " + c.message))
        << guard.error().display();
  }
}

TEST(GuardConfig, OffWithValidExtraPatternsBuildsNoGuard) {
  auto guard = Guard::create({"off", std::nullopt, {{"mine", "myco_[a-z]{8}"}}});
  ASSERT_TRUE(guard);
  EXPECT_EQ(*guard, nullptr);
}

}  // namespace
}  // namespace quorvane::guard

// How matches become secrets: overlaps, positions, encodings, texts scanned one by
// one, per-thread scanning, and the request-level screening.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "guard_test_support.hpp"
#include "log/log.hpp"

namespace quorvane::guard {
namespace {

using namespace testing;
using ::testing::ElementsAre;

std::string s(const char* text) { return text; }

config::GuardConfig with_extra(std::vector<config::GuardPattern> extra,
                               std::optional<std::vector<std::string>> rules = std::nullopt) {
  config::GuardConfig config;
  config.rules = std::move(rules);
  config.extra_patterns = std::move(extra);
  return config;
}

TEST(GuardScanner, OverlappingMatchesKeepTheLeftmostThenLongestThenFirstListed) {
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases{
      // Same secret for two rules: the rule listed first names it.
      {"AWS_SECRET_ACCESS_KEY=" + s(kAwsSecret), "AWS_SECRET_ACCESS_KEY=[REDACTED:aws-secret-access-key]"},
      // The .env value starts before the URL's password: one redaction covers both.
      {"DATABASE_PASSWORD=postgres://u:pw1@db/x", "DATABASE_PASSWORD=[REDACTED:dotenv-secret]"},
      {"API_TOKEN=" + s(kGithubToken), "API_TOKEN=[REDACTED:github-token]"},
      // A key inside a longer secret of another rule is not replaced twice.
      {"API_TOKEN=\"" + s(kGithubToken) + " x\"", "API_TOKEN=\"[REDACTED:dotenv-secret]\""},
      // Adjacent secrets stay two.
      {s(kAwsKeyId) + " " + s(kAwsKeyId), "[REDACTED:aws-access-key-id] [REDACTED:aws-access-key-id]"},
  };
  for (const Case& c : cases) EXPECT_EQ(redacted(c.text), c.expected) << c.text;
}

TEST(GuardScanner, LongerExtraPatternWinsOverABuiltInAtTheSameStart) {
  auto guard = make_guard("redact", with_extra({{"my-wrapper", "ghp_[A-Za-z0-9]{36}:[0-9]+"}}));
  std::string text = s(kGithubToken) + ":42 and " + s(kGithubToken);
  Report report;
  guard->redact(text, report);
  EXPECT_EQ(text, "[REDACTED:my-wrapper] and [REDACTED:github-token]");
  EXPECT_THAT(report.rule_ids, ElementsAre("my-wrapper", "github-token"));
  EXPECT_EQ(report.secrets, 2U);
}

TEST(GuardScanner, SecretsAtTheEdgesInEscapedAndNonAsciiText) {
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases{
      {s(kGithubToken), "[REDACTED:github-token]"},
      {s(kGithubToken) + "\n" + s(kAwsKeyId), "[REDACTED:github-token]\n[REDACTED:aws-access-key-id]"},
      // JSON text quoted inside a message: the escapes around the secret stay.
      {"{\\\"token\\\":\\\"" + s(kGithubToken) + "\\\"}", "{\\\"token\\\":\\\"[REDACTED:github-token]\\\"}"},
      {"Schlüssel: " + s(kGithubToken) + " — ключ «" + s(kAwsKeyId) + "»",
       "Schlüssel: [REDACTED:github-token] — ключ «[REDACTED:aws-access-key-id]»"},
      {"密钥" + s(kStripeDocsKey) + "。", "密钥[REDACTED:stripe-secret-key]。"},
  };
  for (const Case& c : cases) EXPECT_EQ(redacted(c.text), c.expected) << c.text;
}

TEST(GuardScanner, ExtraPatternMatchesWidenToWholeUtf8Characters) {
  auto guard = make_guard("redact", with_extra({{"pin", "pin=..."}}, std::vector<std::string>{}));
  std::string text = "pin=aaé!";  // the third byte is the first half of "é"
  Report report;
  guard->redact(text, report);
  EXPECT_EQ(text, "[REDACTED:pin]!");
}

TEST(GuardScanner, EachTextPartIsScannedOnItsOwn) {
  types::ChatCompletionRequest request;
  const std::string token = kGithubToken;
  request.messages.push_back(
      {types::MessageRole::User,
       std::vector<types::ContentPart>{types::TextPart{token.substr(0, 20)}, types::TextPart{token.substr(20)},
                                       types::TextPart{"whole: " + token}},
       std::nullopt, std::nullopt});
  auto guard = make_guard("redact");
  EXPECT_FALSE(guard->screen(request));
  const auto& parts = std::get<std::vector<types::ContentPart>>(request.messages[0].content);
  EXPECT_EQ(std::get<types::TextPart>(parts[0]).text, token.substr(0, 20));  // split: not seen
  EXPECT_EQ(std::get<types::TextPart>(parts[1]).text, token.substr(20));
  EXPECT_EQ(std::get<types::TextPart>(parts[2]).text, "whole: [REDACTED:github-token]");
}

TEST(GuardScanner, RedactionKeepsEveryOtherMemberAndTheMessageOrder) {
  types::ChatCompletionRequest request;
  request.model = "m";
  request.temperature = 0.5F;
  request.messages = {{types::MessageRole::System, std::string("sys ") + kAwsKeyId, std::nullopt, std::nullopt},
                      {types::MessageRole::Tool, std::string("out ") + kNpmToken, std::string("n"), std::string("c1")},
                      {types::MessageRole::Assistant, std::string("clean"), std::nullopt, std::nullopt}};
  auto expected = request;
  expected.messages[0].content = std::string("sys [REDACTED:aws-access-key-id]");
  expected.messages[1].content = std::string("out [REDACTED:npm-token]");
  EXPECT_FALSE(make_guard("redact")->screen(request));
  EXPECT_EQ(request, expected);
}

TEST(GuardScanner, ReportNamesRulesInOrderOfFirstAppearanceOnce) {
  Report report;
  std::string text = s(kJwtDocs) + " " + s(kAwsKeyId) + " " + s(kJwtDocs) + " " + s(kGithubToken);
  default_guard().redact(text, report);
  EXPECT_EQ(report.secrets, 4U);
  EXPECT_EQ(report.joined_ids(), "jwt, aws-access-key-id, github-token");
}

TEST(GuardScanner, NarrowedRuleListLeavesOtherFormats) {
  auto guard = make_guard("redact", with_extra({}, std::vector<std::string>{"github-token"}));
  std::string text = s(kGithubToken) + " " + s(kAwsKeyId);
  Report report;
  guard->redact(text, report);
  EXPECT_EQ(text, "[REDACTED:github-token] " + s(kAwsKeyId));
}

TEST(GuardScanner, LongRunsOfNearMissesAreNotSecrets) {
  std::string text;
  const std::vector<std::string> near_misses{"ghp_short ", "AKIA lower ", "sk-proj-... ", "eyJhbGci.eyJ. ",
                                             "-----BEGIN PRIVATE KEY----- ", "postgres://u@h ",
                                             "glpat-xxxxxxxxxxxxxxxxxxxx ", "API_TOKEN\n", "xoxb- "};
  for (std::size_t i = 0; text.size() < (2U << 20); ++i) text += near_misses[i % near_misses.size()];
  EXPECT_TRUE(default_guard().scanner().scan(text).empty());
  std::string run(2U << 20, 'A');  // one token-like run: a single candidate at most
  EXPECT_TRUE(default_guard().scanner().scan(run).empty());
}

TEST(GuardScanner, ThreadsScanWithTheirOwnScratch) {
  const std::string text = "a " + s(kGithubToken) + " b " + s(kAwsKeyId);
  std::vector<std::size_t> found(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < found.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) found[t] += default_guard().scanner().scan(text).size();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_THAT(found, ElementsAre(400U, 400U, 400U, 400U));
}

TEST(GuardScanner, BlockModeLeavesTheRequestAsIs) {
  types::ChatCompletionRequest request;
  request.messages.push_back({types::MessageRole::User, std::string("k ") + kAwsKeyId, std::nullopt, std::nullopt});
  const auto before = request;
  const auto refusal = make_guard("block")->screen(request);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 403);
  EXPECT_EQ(refusal->body, "Request not forwarded: it contains secrets (aws-access-key-id)");
  EXPECT_EQ(request, before);
}

TEST(GuardScanner, CleanRequestLogsNothing) {
  log::Capture capture("trace");
  types::ChatCompletionRequest request;
  request.messages.push_back({types::MessageRole::User, std::string("nothing here"), std::nullopt, std::nullopt});
  EXPECT_FALSE(make_guard("redact")->screen(request));
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace quorvane::guard

/*
 * Checks which local commands are proposed for a chat, mostly by running tables of texts and
 * intents through the selector. The select calls cover the enabled flag, intent and confidence as
 * well as the text, while the last two tests call extract_commands directly and so depend on the
 * messages alone. Text comes from the latest user message, is lower-cased and is searched for
 * substrings. At most one listing is expected, and it comes before the file count whatever the
 * order in the text.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "pipeline/tool_preselector.hpp"
#include "support/chat_builders.hpp"
#include "types/chat.hpp"

namespace {

using quorvane::config::ToolExecutionConfig;
using quorvane::pipeline::ToolPreSelector;
using quorvane::testing::message;
using quorvane::testing::user;
using quorvane::types::ChatMessage;
using quorvane::types::ContentPart;
using quorvane::types::ImagePart;
using quorvane::types::Intent;
using quorvane::types::IntentClassification;
using quorvane::types::LocalCommand;
using quorvane::types::MessageRole;
using quorvane::types::TextPart;

const LocalCommand kListSrc{"ls", {"-la", "src"}, std::nullopt, false};
const LocalCommand kListTests{"ls", {"-la", "tests"}, std::nullopt, false};
const LocalCommand kCountFiles{"find", {".", "-type", "f"}, std::nullopt, false};

IntentClassification classified(Intent intent, float confidence) {
  return {intent, confidence, "r", std::nullopt};
}

TEST(ToolPreSelector, CommandRulesOverTheLowerCasedText) {
  // The trap rows work by parts of words: "playlist" holds "list" and "latest" holds "test", so ls
  // -la tests is proposed; "shower" and "srcset" hold "show" and "src"; "account profile" holds
  // "count" and "file". When src and tests both occur, src wins, and only one listing results.
  const struct {
    std::string_view text;
    std::vector<LocalCommand> expected;
  } rows[] = {
      {"List the files in src", {kListSrc}},
      {"show me the tests folder", {kListTests}},
      {"How many files are there? List src too", {kListSrc, kCountFiles}},
      {"count the lines", {}},
      {"LIST SRC", {kListSrc}},
      {"what's in src", {kListSrc}},
      {"what\u2019s in src", {}},  // typographic apostrophe
      {"what's in the test dir", {kListTests}},
      {"list it", {}},  // neither src nor test
      {"count files", {kCountFiles}},
      {"src and tests: list both", {kListSrc}},
      // Substring traps count like any other match.
      {"my playlist of latest songs", {kListTests}},
      {"take a shower in srcset", {kListSrc}},
      {"account profile", {kCountFiles}},
      {"how many profiles? show the contest", {kListTests, kCountFiles}},
  };
  const ToolPreSelector selector{ToolExecutionConfig{}};
  for (const auto& row : rows) {
    EXPECT_EQ(selector.select(classified(Intent::Shell, 0.8F), {user(std::string(row.text))}),
              row.expected)
        << row.text;
  }
}

TEST(ToolPreSelector, OnlyShellAndSureSimpleCodeQualify) {
  // Shell has no lower limit, while SimpleCode must be strictly above 0.8F. The value 0.80000007F
  // is the next float up, so it qualifies. Comparing against the double 0.8 would break the 0.8F
  // row, because 0.8F is really about 0.800000012.
  const struct {
    Intent intent;
    float confidence;
    bool proposes;
  } rows[] = {
      {Intent::Shell, 0.0F, true},
      {Intent::Shell, 0.8F, true},
      {Intent::SimpleCode, 0.8F, false},
      {Intent::SimpleCode, 0.81F, true},
      {Intent::SimpleCode, 0.80000007F, true},
      {Intent::Debug, 1.0F, false},
      {Intent::Meta, 1.0F, false},
      {Intent::Unknown, 1.0F, false},
  };
  const ToolPreSelector selector{ToolExecutionConfig{}};
  for (const auto& row : rows) {
    const auto commands =
        selector.select(classified(row.intent, row.confidence), {user("list src")});
    EXPECT_EQ(commands.size(), row.proposes ? 1u : 0u)
        << static_cast<int>(row.intent) << " " << row.confidence;
  }
}

TEST(ToolPreSelector, DisabledProposesNothing) {
  ToolExecutionConfig config;
  config.enabled = false;
  EXPECT_TRUE(
      ToolPreSelector{config}.select(classified(Intent::Shell, 1.0F), {user("list src")}).empty());
}

TEST(ToolPreSelector, AllowedCommandsDoNotFilterProposals) {
  ToolExecutionConfig config;
  // Even an empty allow list leaves both proposals in place, so a caller can't take a proposed
  // command as a permitted one.
  config.allowed_commands.clear();
  EXPECT_EQ(ToolPreSelector{config}.select(classified(Intent::Shell, 1.0F),
                                           {user("how many files? list src")}),
            (std::vector<LocalCommand>{kListSrc, kCountFiles}));
}

TEST(ToolPreSelector, OnlyTheLatestUserMessageCounts) {
  const ToolPreSelector selector{ToolExecutionConfig{}};
  const ChatMessage assistant = message(MessageRole::Assistant, "list src");
  // The newer "thanks" hides the earlier request, whereas a later assistant message doesn't.
  // Without a user message, or with no messages, the result is empty.
  EXPECT_TRUE(selector.extract_commands({user("list src"), user("thanks")}).empty());
  EXPECT_EQ(selector.extract_commands({user("list src"), assistant}),
            std::vector<LocalCommand>{kListSrc});
  EXPECT_TRUE(selector.extract_commands({assistant}).empty());
  EXPECT_TRUE(selector.extract_commands({}).empty());
}

TEST(ToolPreSelector, PartsAreSearchedJoinedByLineFeeds) {
  const ToolPreSelector selector{ToolExecutionConfig{}};
  const ChatMessage parts = user(std::vector<ContentPart>{
      TextPart{"LIST"}, ImagePart{{"https://x/src.png", {}}}, TextPart{"SRC"}});
  // "list" and "src" are looked up separately, so the line feed between them does no harm. "what's
  // in" is one phrase, and a part boundary inside it breaks the match.
  EXPECT_EQ(selector.extract_commands({parts}), std::vector<LocalCommand>{kListSrc});
  const ChatMessage split = user(std::vector<ContentPart>{TextPart{"what's"}, TextPart{"in src"}});
  EXPECT_TRUE(selector.extract_commands({split}).empty());  // "what's\nin src"
}

}  // namespace

/*
 * The tests pin down which intent classify_by_keywords() picks for a chat, and with what
 * confidence and reasoning. The phrase table here repeats the keyword order, and
 * reference_intent() applies it in the simplest way, one search per phrase, as the yardstick for
 * the real classifier. Fixed examples cover precedence, trailing spaces, lower-casing and the
 * choice of message, and a randomised test then compares both on stitched texts. Reordering or
 * changing the classifier's keywords therefore means changing this table too.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "intent/keyword_classifier.hpp"
#include "support/chat_builders.hpp"
#include "types/chat.hpp"

namespace {

using quorvane::intent::classify_by_keywords;
using quorvane::testing::message;
using quorvane::testing::user;
using quorvane::types::ChatMessage;
using quorvane::types::ContentPart;
using quorvane::types::ImagePart;
using quorvane::types::Intent;
using quorvane::types::IntentClassification;
using quorvane::types::MessageRole;
using quorvane::types::TextPart;

ContentPart text(std::string t) { return TextPart{std::move(t)}; }
ContentPart image() { return ImagePart{{"https://example.com/cat.png", std::nullopt}}; }

// Wraps the text as the only message of a chat and keeps just the intent, for tests where
// confidence and reasoning do not matter.
Intent classify_text(std::string text) {
  return classify_by_keywords({user(std::move(text))}).intent;
}

// The phrase is a view, which is fine here because the rows are built from string literals that
// live as long as the program.
struct PhraseRow {
  std::string_view phrase;
  Intent intent;
};

// Every key phrase in testing order, as written in the keyword table.
const PhraseRow kPhraseTable[] = {
    {"list the", Intent::Shell},
    {"show files", Intent::Shell},
    {"ls ", Intent::Shell},
    {"dir ", Intent::Shell},
    {"find ", Intent::Shell},
    {"grep ", Intent::Shell},
    {"count files", Intent::Shell},
    {"how many", Intent::Shell},
    {"search for", Intent::Shell},
    {"look for", Intent::Shell},
    {"run ", Intent::Shell},
    {"execute ", Intent::Shell},
    {"build", Intent::Shell},
    {"compile", Intent::Shell},
    {"test", Intent::Shell},
    {"who are you", Intent::Meta},
    {"what are you", Intent::Meta},
    {"about you", Intent::Meta},
    {"your name", Intent::Meta},
    {"your capabilities", Intent::Meta},
    {"limitations", Intent::Meta},
    {"fix ", Intent::SimpleCode},
    {"error in", Intent::SimpleCode},
    {"syntax", Intent::SimpleCode},
    {"regex", Intent::SimpleCode},
    {"how do i ", Intent::SimpleCode},
    {"what is the ", Intent::SimpleCode},
    {"what does", Intent::SimpleCode},
    {"help me ", Intent::SimpleCode},
    {"one-liner", Intent::SimpleCode},
    {"shorten", Intent::SimpleCode},
    {"simplify", Intent::SimpleCode},
    {"error", Intent::Debug},
    {"exception", Intent::Debug},
    {"stack trace", Intent::Debug},
    {"crash", Intent::Debug},
    {"bug", Intent::Debug},
    {"failed to", Intent::Debug},
    {"not working", Intent::Debug},
    {"why is it", Intent::Debug},
    {"debug", Intent::Debug},
    {"screenshot", Intent::Vision},
    {"image", Intent::Vision},
    {"picture", Intent::Vision},
    {"photo", Intent::Vision},
    {"diagram", Intent::Vision},
    {"look at this", Intent::Vision},
    {"see attached", Intent::Vision},
    {"see the", Intent::Vision},
    {"review", Intent::Review},
    {"audit", Intent::Review},
    {"security", Intent::Review},
    {"performance", Intent::Review},
    {"analyze", Intent::Review},
    {"check ", Intent::Review},
    {"assess", Intent::Review},
    {"evaluate", Intent::Review},
    {"design", Intent::Architecture},
    {"refactor", Intent::Architecture},
    {"architecture", Intent::Architecture},
    {"improve", Intent::Architecture},
    {"restructure", Intent::Architecture},
    {"pattern", Intent::Architecture},
    {"new feature", Intent::Architecture},
    {"implement", Intent::Architecture},
    {"plan ", Intent::Architecture},
    {"how does", Intent::Exploration},
    {"how does this work", Intent::Exploration},
    {"where is", Intent::Exploration},
    {"find where", Intent::Exploration},
    {"understand", Intent::Exploration},
    {"explain", Intent::Exploration},
    {"document", Intent::Exploration},
    {"show me the", Intent::Exploration},
};

// The defining rule, spelled out: test each phrase in turn over the whole text.
Intent reference_intent(std::string_view lowered) {
  for (const auto& row : kPhraseTable) {
    // The search is case-sensitive and lowers nothing, so callers must pass text that is already
    // in lower case.
    if (lowered.find(row.phrase) != std::string_view::npos) return row.intent;
  }
  return Intent::Unknown;
}

TEST(KeywordClassifier, EveryPhraseAloneGivesItsGroup) {
  for (const auto& row : kPhraseTable) {
    // "find where" holds "find ", which the shell group tests first.
    const Intent expected = row.phrase == "find where" ? Intent::Shell : row.intent;
    // Some phrases are found through a shorter one, as "debug" is through "bug". That does no harm
    // while both belong to the same group.
    EXPECT_EQ(classify_text(std::string(row.phrase)), expected) << row.phrase;
  }
}

TEST(KeywordClassifier, EachGroupGivesItsConfidenceAndReasoning) {
  // One text for each group, plus one that matches nothing. "it crashed" shows that a phrase may
  // be part of a longer word.
  const struct {
    std::string_view text;
    Intent intent;
    float confidence;
    std::string_view reasoning;
  } rows[] = {
      {"ls -la", Intent::Shell, 0.8F, "Matched shell-related keywords"},
      {"who are you", Intent::Meta, 0.9F, "Matched meta-question keywords"},
      {"regex for dates", Intent::SimpleCode, 0.7F, "Matched simple code keywords"},
      {"it crashed", Intent::Debug, 0.75F, "Matched debug/error keywords"},
      {"a photo", Intent::Vision, 0.8F, "Matched vision-related keywords"},
      {"audit this", Intent::Review, 0.7F, "Matched review/analysis keywords"},
      {"design it", Intent::Architecture, 0.7F, "Matched architecture/design keywords"},
      {"explain it", Intent::Exploration, 0.7F, "Matched exploration/understanding keywords"},
      {"Hello", Intent::Unknown, 0.3F, "No patterns matched, using default"},
  };
  for (const auto& row : rows) {
    // The whole result is compared, including the empty last field, and the confidence is given no
    // tolerance.
    const IntentClassification expected{row.intent, row.confidence, std::string(row.reasoning),
                                        std::nullopt};
    EXPECT_EQ(classify_by_keywords({user(std::string(row.text))}), expected) << row.text;
  }
}

TEST(KeywordClassifier, EarlierGroupsAndPhrasesWin) {
  // Several rows match more than one phrase. "What are your limitations?" is already caught by
  // "what are you", which is the start of "what are your", and "Who are you? Fix my regex" is Meta
  // because that group is tested before SimpleCode.
  const struct {
    std::string_view text;
    Intent intent;
  } rows[] = {
      {"Please run the tests", Intent::Shell},
      {"Find where the config is parsed", Intent::Shell},
      {"I get an error in line 3", Intent::SimpleCode},
      {"An error occurred", Intent::Debug},
      {"What are your limitations?", Intent::Meta},
      {"WHO ARE YOU", Intent::Meta},
      {"Look at this screenshot", Intent::Vision},
      {"Review this pull request", Intent::Review},
      {"Let's refactor the parser", Intent::Architecture},
      {"Explain this function", Intent::Exploration},
      {"Latest news", Intent::Shell},                  // "test" inside "latest"
      {"the debugger stops", Intent::Debug},           // "bug" inside "debugger"
      {"explain why the build broke", Intent::Shell},  // position in the text is irrelevant
      {"Who are you? Fix my regex", Intent::Meta},
  };
  for (const auto& row : rows)
    EXPECT_EQ(classify_text(std::string(row.text)), row.intent) << row.text;
}

TEST(KeywordClassifier, TrailingSpaceIsPartOfAPhrase) {
  // A phrase such as "ls " needs a real space after it. The end of the text, a tab or a line feed
  // does not count, so "plan" alone is Unknown while "a plan for it" matches "plan ".
  const struct {
    std::string_view text;
    Intent intent;
  } rows[] = {
      {"ls", Intent::Unknown},
      {"ls\t-la", Intent::Unknown},
      {"fix", Intent::Unknown},
      {"plan", Intent::Unknown},
      {"check", Intent::Unknown},
      {"run\n", Intent::Unknown},
      {"a plan for it", Intent::Architecture},
      {"check it", Intent::Review},
  };
  for (const auto& row : rows)
    EXPECT_EQ(classify_text(std::string(row.text)), row.intent) << row.text;
}

TEST(KeywordClassifier, LowerCasingIsFullUnicode) {
  const struct {
    std::string_view text;
    Intent intent;
  } rows[] = {
      {"EXPLAIN ÇA", Intent::Exploration},
      {"LOO\xE2\x84\xAA FOR it", Intent::Shell},  // Kelvin sign lower-cases to k
      {"İMAGE", Intent::Unknown},                 // i + combining dot: no "image"
  };
  for (const auto& row : rows)
    EXPECT_EQ(classify_text(std::string(row.text)), row.intent) << row.text;
}

TEST(KeywordClassifier, OnlyTheLatestUserMessageCounts) {
  const IntentClassification shell{Intent::Shell, 0.8F, "Matched shell-related keywords", {}};
  // Two outcomes share the intent Unknown and 0.3 and differ only in the reasoning, which is why
  // the full result is compared here.
  const IntentClassification no_user{Intent::Unknown, 0.3F, "No user message found", {}};
  const IntentClassification no_match{
      Intent::Unknown, 0.3F, "No patterns matched, using default", {}};
  // Later assistant messages are skipped, but an empty latest user message is not replaced by an
  // earlier one: "ls -la" followed by "" reports that no user message was found. A message with
  // only an image does count as found, and simply matches nothing.
  const struct {
    std::string_view name;
    std::vector<ChatMessage> messages;
    IntentClassification expected;
  } rows[] = {
      {"assistant after user", {user("ls -la"), message(MessageRole::Assistant, "explain")}, shell},
      {"two users", {user("explain"), user("ls -la")}, shell},
      {"no messages", {}, no_user},
      {"no user message",
       {message(MessageRole::System, "ls -la"), message(MessageRole::Tool, "ls -la")},
       no_user},
      {"latest user text empty", {user("ls -la"), user("")}, no_user},
      {"latest user list empty", {user("ls -la"), user(std::vector<ContentPart>{})}, no_user},
      {"latest user image only", {user("ls -la"), user(std::vector<ContentPart>{image()})}, no_match},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(classify_by_keywords(row.messages), row.expected) << row.name;
  }
}

TEST(KeywordClassifier, TextPartsAreJoinedByLineFeeds) {
  // With a line feed between the parts, "ls" and "-la" become "ls\n-la", which lacks the "ls "
  // that a join with a space would create. Phrases therefore cannot form across two parts, yet
  // they are still found inside a later one. An image between them adds no text that matches.
  const struct {
    std::string_view name;
    std::vector<ContentPart> parts;
    Intent intent;
  } rows[] = {
      {"ls then -la", {text("ls"), text("-la")}, Intent::Unknown},
      {"who are / you", {text("who are"), text("you")}, Intent::Unknown},
      {"image between", {text("EXPLAIN"), image(), text("this")}, Intent::Exploration},
      {"phrase inside a later part", {text("hello"), text("Show Files")}, Intent::Shell},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(classify_by_keywords({user(row.parts)}).intent, row.intent)
        << row.name;
  }
}

TEST(KeywordClassifier, OnePassAgreesWithTestingEachPhraseInTurn) {
  // Texts stitched from phrases, phrase fragments and noise, so several phrases
  // overlap and compete.
  std::vector<std::string> pieces = {" ", "\n", "x", "é", "the", "ls", "e", "how", "where", "s"};
  for (const auto& row : kPhraseTable) {
    // Each phrase goes in whole and as two halves, so "error in" also gives "erro" and "r in".
    // Halves that meet again form a phrase across a seam, and lone halves are near misses that a
    // single-pass matcher has to recover from.
    pieces.emplace_back(row.phrase);
    pieces.emplace_back(row.phrase.substr(0, row.phrase.size() / 2));
    pieces.emplace_back(row.phrase.substr(row.phrase.size() / 2));
  }
  // The fixed seed repeats the same texts on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(20240611);
  // Both bounds are inclusive, hence the minus one. It must be built after the loop above has
  // filled the list, because it reads the size just once.
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  // Zero pieces give an empty text, for which both sides say Unknown.
  std::uniform_int_distribution<int> count(0, 6);
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    for (int n = count(rng); n > 0; --n) text += pieces[pick(rng)];
    // The pieces are all in lower case already, so the reference can take the text unchanged.
    EXPECT_EQ(classify_text(text), reference_intent(text)) << text;
  }
}

TEST(KeywordClassifier, HugeMessagesAreClassified) {
  // 2097152 letters come before the only phrase, so the match is lost if the text is cut or
  // scanning gives up early.
  std::string ascii(2 << 20, 'a');
  ascii += " explain";
  EXPECT_EQ(classify_text(ascii), Intent::Exploration);

  // The same size with capitals beyond ASCII, so that lowering has to handle multi-byte letters
  // throughout a long text.
  std::string mixed;
  while (mixed.size() < (2u << 20)) mixed += "Ärger über Äpfel. ";
  EXPECT_EQ(classify_text(mixed), Intent::Unknown);
  // Appending to the text that was just Unknown shows that the new last word alone causes the
  // match.
  mixed += "ERROR";
  EXPECT_EQ(classify_text(mixed), Intent::Debug);
}

}  // namespace

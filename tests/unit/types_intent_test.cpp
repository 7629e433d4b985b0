/*
 * Pins the text forms and numeric values of two enums, `Intent` and `Route`, and the parser that
 * turns text into an `Intent`. The first two tests walk a table and check each value's number,
 * `to_string` result and fmt output against one row. The other two cover parsing: which spellings
 * are accepted, and that unmatched text gives `Intent::Unknown`.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "types/intent.hpp"

namespace {

using quorvane::types::Intent;
using quorvane::types::intent_from_str;
using quorvane::types::Route;
using quorvane::types::to_string;

// The numbers are spelled out so that inserting or reordering enumerators fails here. An
// enumerator added at the end goes unnoticed until it gets a row.
TEST(IntentVocabulary, EveryIntentHasItsTextFormAndNumber) {
  const struct {
    Intent intent;
    int number;
    std::string_view text;
  } rows[] = {
      {Intent::Shell, 0, "SHELL"},
      {Intent::SimpleCode, 1, "SIMPLE_CODE"},
      {Intent::Debug, 2, "DEBUG"},
      {Intent::Architecture, 3, "ARCHITECTURE"},
      {Intent::Exploration, 4, "EXPLORATION"},
      {Intent::Review, 5, "REVIEW"},
      {Intent::Meta, 6, "META"},
      {Intent::Vision, 7, "VISION"},
      {Intent::Unknown, 8, "UNKNOWN"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(static_cast<int>(row.intent), row.number);
    EXPECT_EQ(to_string(row.intent), row.text);
    EXPECT_EQ(fmt::format("{}", row.intent), row.text);
  }
}

TEST(IntentVocabulary, EveryRouteHasItsTextFormAndNumber) {
  const struct {
    Route route;
    int number;
    std::string_view text;
  } rows[] = {
      {Route::LocalOnly, 0, "local_only"},
      {Route::LocalThenRemote, 1, "local_then_remote"},
      {Route::RemoteOnly, 2, "remote_only"},
      {Route::Cached, 3, "cached"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(static_cast<int>(row.route), row.number);
    EXPECT_EQ(to_string(row.route), row.text);
    EXPECT_EQ(fmt::format("{}", row.route), row.text);
  }
}

// `SimpleCode` upper-cases to SIMPLECODE, with no underscore, so the parser has to accept that
// spelling as well as SIMPLE_CODE, the form `to_string` returns.
TEST(IntentFromStr, MatchesTextFormsInAnyLetterCase) {
  const struct {
    std::string_view text;
    Intent expected;
  } rows[] = {
      {"shell", Intent::Shell},
      {"Shell", Intent::Shell},
      {"SHELL", Intent::Shell},
      {"simple_code", Intent::SimpleCode},
      {"SimpleCode", Intent::SimpleCode},
      {"SIMPLECODE", Intent::SimpleCode},
      {"debug", Intent::Debug},
      {"Architecture", Intent::Architecture},
      {"exploration", Intent::Exploration},
      {"review", Intent::Review},
      {"meta", Intent::Meta},
      {"vision", Intent::Vision},
      {"unknown", Intent::Unknown},
      // Full Unicode upper-casing: these letters map onto ASCII capitals.
      {"ſhell", Intent::Shell},
      {"vısıon", Intent::Vision},
  };
  for (const auto& row : rows) EXPECT_EQ(intent_from_str(row.text), row.expected) << row.text;
}

// Input is not trimmed: one space or line feed beside SHELL is enough to miss. Since "unknown"
// itself also parses to `Unknown`, the result cannot tell a caller which of the two happened.
TEST(IntentFromStr, AnythingElseIsUnknown) {
  const std::string_view rows[] = {
      "",
      "simple-code",
      " SHELL",
      "SHELL ",
      "SHELL.",
      "SHELL\n",
      "SHEL",
      "REFACTOR",
      "ｓｈｅｌｌ",
      "ѕhell",  // Cyrillic dze, not an s
      "ßHELL",  // upper-cases to "SSHELL"
      "shellshellshellshellshellshellshellshellshellshellshell",
  };
  for (std::string_view text : rows) EXPECT_EQ(intent_from_str(text), Intent::Unknown) << text;
}

}  // namespace

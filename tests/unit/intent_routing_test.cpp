/*
 * Feeds tables of intent and confidence to the routing decision and checks both the returned route
 * and the log line it writes. A test hands a RoutingConfig, a built-in one or one from custom(),
 * with its rows to expect_decisions. Together the rows fix the order of the rules: local list,
 * remote list, confidence threshold, fallback for UNKNOWN, then the route that belongs to the
 * intent. The last two tests go below the decision, to the matching of list entries and to float
 * text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "intent/routing.hpp"
#include "log/log.hpp"
#include "types/json/float_format.hpp"

namespace {

using quorvane::config::RoutingConfig;
using quorvane::intent::entry_names_intent;
using quorvane::intent::make_routing_decision;
using quorvane::types::Intent;
using quorvane::types::IntentClassification;
using quorvane::types::Route;
using testing::ElementsAre;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct DecisionRow {
  Intent intent;
  float confidence;
  Route route;
  std::string_view line;  // the one DEBUG message
};

// A row passes when the decision returns its route and logs its line and nothing else. EXPECT
// rather than ASSERT lets the later rows run after a failure.
void expect_decisions(const RoutingConfig& routing, const std::vector<DecisionRow>& rows) {
  for (const auto& row : rows) {
    // Made anew for each row: a capture shared by the loop would still hold the earlier lines, and
    // ElementsAre would fail from the second row on.
    quorvane::log::Capture capture;
    const IntentClassification classification{row.intent, row.confidence, "why", std::nullopt};
    EXPECT_EQ(make_routing_decision(routing, classification), row.route) << row.line;
    EXPECT_THAT(capture.lines(), ElementsAre("DEBUG quorvane::intent: " + std::string(row.line)));
  }
}

// Assigns both lists outright, so an empty argument removes the entries that a default
// RoutingConfig starts with instead of keeping them.
RoutingConfig custom(std::vector<std::string> local, std::vector<std::string> remote,
                     float threshold, bool fallback_remote) {
  RoutingConfig routing;
  routing.local_only_intents = std::move(local);
  routing.remote_only_intents = std::move(remote);
  routing.confidence_threshold = threshold;
  routing.uncertain_fallback_to_remote = fallback_remote;
  return routing;
}

// The defaults put the threshold above 0.7 and at most at 0.8: SIMPLE_CODE at 0.7 falls back while
// VISION at 0.8 passes. A listed intent skips that check, which is why ARCHITECTURE stays explicit
// with NaN but REVIEW, on neither list, counts as low confidence.
TEST(RoutingDecision, SectionDefaults) {
  expect_decisions(
      RoutingConfig{},
      {
          {Intent::Shell, 0.1F, Route::LocalOnly, "Routing: SHELL -> LOCAL_ONLY (explicit)"},
          {Intent::Meta, 0.0F, Route::LocalOnly, "Routing: META -> LOCAL_ONLY (explicit)"},
          {Intent::Exploration, 0.95F, Route::RemoteOnly,
           "Routing: EXPLORATION -> REMOTE_ONLY (explicit)"},
          {Intent::Architecture, kNaN, Route::RemoteOnly,
           "Routing: ARCHITECTURE -> REMOTE_ONLY (explicit)"},
          {Intent::Vision, 0.8F, Route::LocalThenRemote, "Routing: VISION -> LOCAL_THEN_REMOTE"},
          {Intent::Debug, 0.9F, Route::LocalThenRemote, "Routing: DEBUG -> LOCAL_THEN_REMOTE"},
          {Intent::SimpleCode, 0.7F, Route::RemoteOnly,
           "Routing: SIMPLE_CODE (0.7) -> REMOTE_ONLY (low confidence fallback)"},
          {Intent::Unknown, 0.3F, Route::RemoteOnly,
           "Routing: UNKNOWN (0.3) -> REMOTE_ONLY (low confidence fallback)"},
          {Intent::Unknown, 0.9F, Route::RemoteOnly,
           "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)"},
          {Intent::Review, kNaN, Route::RemoteOnly,
           "Routing: REVIEW (NaN) -> REMOTE_ONLY (low confidence fallback)"},
      });
}

// With no lists, SHELL stays local just when its confidence reaches 0.8; at 0.3 it becomes
// LOCAL_THEN_REMOTE because the remote fallback is off. EXPLORATION at 85.0 shows that a value
// above 1 simply counts as high.
TEST(RoutingDecision, EmptyListsWithoutFallback) {
  expect_decisions(
      custom({}, {}, 0.8F, false),
      {
          {Intent::Shell, 0.8F, Route::LocalOnly, "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
          {Intent::Meta, 1.0F, Route::LocalOnly, "Routing: META -> LOCAL_ONLY (high confidence)"},
          {Intent::SimpleCode, 0.9F, Route::LocalThenRemote,
           "Routing: SIMPLE_CODE -> LOCAL_THEN_REMOTE"},
          {Intent::Review, 0.8F, Route::LocalThenRemote, "Routing: REVIEW -> LOCAL_THEN_REMOTE"},
          {Intent::Architecture, 0.8F, Route::RemoteOnly, "Routing: ARCHITECTURE -> REMOTE_ONLY"},
          {Intent::Exploration, 85.0F, Route::RemoteOnly, "Routing: EXPLORATION -> REMOTE_ONLY"},
          {Intent::Debug, 0.75F, Route::LocalThenRemote,
           "Routing: DEBUG (0.75) -> LOCAL_THEN_REMOTE (low confidence)"},
          {Intent::Shell, 0.3F, Route::LocalThenRemote,
           "Routing: SHELL (0.3) -> LOCAL_THEN_REMOTE (low confidence)"},
          {Intent::Unknown, 1.0F, Route::LocalThenRemote, "Routing: UNKNOWN -> LOCAL_THEN_REMOTE"},
          {Intent::Vision, kNaN, Route::LocalThenRemote,
           "Routing: VISION (NaN) -> LOCAL_THEN_REMOTE (low confidence)"},
      });
}

TEST(RoutingDecision, KeyDefaultsHaveNoLists) {
  expect_decisions(
      RoutingConfig::key_defaults(),
      {
          {Intent::Shell, 0.8F, Route::LocalOnly, "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
          {Intent::Exploration, 0.5F, Route::RemoteOnly,
           "Routing: EXPLORATION (0.5) -> REMOTE_ONLY (low confidence fallback)"},
      });
}

TEST(RoutingDecision, ListEntriesFoldOnlyAsciiLetters) {
  expect_decisions(
      custom({"shell", "SHELL ", "SIMPLECODE", "simple_code"}, {}, 0.8F, true),
      {
          {Intent::Shell, 0.0F, Route::LocalOnly, "Routing: SHELL -> LOCAL_ONLY (explicit)"},
          {Intent::SimpleCode, 0.0F, Route::LocalOnly,
           "Routing: SIMPLE_CODE -> LOCAL_ONLY (explicit)"},
      });
  expect_decisions(
      custom({"Shell"}, {"ſhell", "REVİEW", " META", "vision"}, 0.8F, true),
      {
          {Intent::Shell, 0.0F, Route::LocalOnly, "Routing: SHELL -> LOCAL_ONLY (explicit)"},
          {Intent::Review, 0.5F, Route::RemoteOnly,
           "Routing: REVIEW (0.5) -> REMOTE_ONLY (low confidence fallback)"},
          {Intent::Meta, 0.9F, Route::LocalOnly, "Routing: META -> LOCAL_ONLY (high confidence)"},
          {Intent::Vision, 0.1F, Route::RemoteOnly, "Routing: VISION -> REMOTE_ONLY (explicit)"},
      });
}

// An intent named on both lists is no error; the local list is looked at first.
TEST(RoutingDecision, LocalListWinsOverRemoteList) {
  expect_decisions(
      custom({"DEBUG"}, {"debug"}, 0.8F, true),
      {
          {Intent::Debug, 0.99F, Route::LocalOnly, "Routing: DEBUG -> LOCAL_ONLY (explicit)"},
      });
}

TEST(RoutingDecision, ThresholdIsInclusive) {
  expect_decisions(
      custom({}, {}, 0.0F, true),
      {
          {Intent::Debug, 0.0F, Route::LocalThenRemote, "Routing: DEBUG -> LOCAL_THEN_REMOTE"},
          {Intent::Debug, -0.5F, Route::RemoteOnly,
           "Routing: DEBUG (-0.5) -> REMOTE_ONLY (low confidence fallback)"},
      });
  // 0.99999994 is the largest float below 1. Even this one step short of the threshold counts as
  // low, and the log must print enough digits to tell it from 1.
  expect_decisions(
      custom({}, {}, 1.0F, true),
      {
          {Intent::Shell, 1.0F, Route::LocalOnly, "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
          {Intent::Shell, 0.99999994F, Route::RemoteOnly,
           "Routing: SHELL (0.99999994) -> REMOTE_ONLY (low confidence fallback)"},
      });
}

TEST(RoutingDecision, EntryNamesIntentOnlyWhenFoldedBytesAreEqual) {
  EXPECT_TRUE(entry_names_intent("SIMPLE_CODE", Intent::SimpleCode));
  EXPECT_TRUE(entry_names_intent("simple_Code", Intent::SimpleCode));
  EXPECT_TRUE(entry_names_intent("unknown", Intent::Unknown));
  EXPECT_FALSE(entry_names_intent("SIMPLECODE", Intent::SimpleCode));
  EXPECT_FALSE(entry_names_intent("", Intent::Meta));
  // The explicit length of 5 keeps the NUL in the view; built from the literal alone it would end
  // after META and match.
  EXPECT_FALSE(entry_names_intent(std::string_view("META\0", 5), Intent::Meta));
  EXPECT_FALSE(entry_names_intent("SHELL", Intent::Meta));
}

// The text has the fewest digits that read back as the same float, filled up with zeros where
// needed. Floats near 123456792 are 8 apart, so 123456790 is enough to find it again, while
// 16777216 needs all its digits. The smallest positive float, 1e-45, becomes 45 decimals, and
// negative zero keeps its sign.
TEST(RoutingDecision, ConfidencePrintsShortestRoundTripWithoutExponent) {
  const struct {
    float value;
    std::string_view text;
  } rows[] = {
      {0.7F, "0.7"},
      {0.75F, "0.75"},
      {1.0F, "1"},
      {0.0F, "0"},
      {0.3F, "0.3"},
      {150.0F, "150"},
      {-0.5F, "-0.5"},
      {0.123456789F, "0.12345679"},
      {1e20F, "100000000000000000000"},
      {123456792.0F, "123456790"},
      {16777216.0F, "16777216"},
      {1e-45F, "0.000000000000000000000000000000000000000000001"},
      {-0.0F, "-0"},
      {1e-7F, "0.0000001"},
      {kNaN, "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& row : rows) EXPECT_EQ(quorvane::json::format_float_display(row.value), row.text);
}

}  // namespace

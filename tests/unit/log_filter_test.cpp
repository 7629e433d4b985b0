/*
 * These tests check which log events a filter text lets through, given an event's target and
 * level. Each table row is parsed into a Filter, wrapped in a FilterTable and asked through
 * allows(), so parsing, fallback and lookup are judged together by one boolean. Two plain tests
 * then look at the stages apart: what parse() rejects, and which verbosity verbosity_for() picks
 * for targets that no directive names exactly. No logger is installed and the tests share no
 * state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "log/filter.hpp"
#include "log/log.hpp"

namespace quorvane::log {
namespace {

// One row of the table: the filter text, the event's target and level, and whether that event must
// be written.
struct FilterCase {
  std::string filter;
  std::string target;
  Level level;
  bool written;
};

class FilterTableTest : public testing::TestWithParam<FilterCase> {};

// GoogleTest runs this body once per row, so the failure text repeats the row's inputs to show
// which one broke.
TEST_P(FilterTableTest, DecidesWhetherEventIsWritten) {
  const auto& c = GetParam();
  // parse_or_info never leaves the test without a filter: text that parse() refuses behaves like
  // "info". That is why the row "trace,quorvane=loud" expects Debug to be refused although "trace"
  // on its own would allow it.
  const FilterTable table(Filter::parse_or_info(c.filter));
  EXPECT_EQ(table.allows(c.target, c.level), c.written)
      << "filter '" << c.filter << "', target " << c.target << ", level "
      << static_cast<int>(c.level);
}

// Rows mostly come in pairs on both sides of a boundary, such as "warn" passing Warn and refusing
// Info, so a limit shifted by one level fails. The row with target "quorvanex" shows that a
// directive matches whole path segments: "quorvane" covers "quorvane::pipeline" but not a longer
// word with the same beginning.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTableTest,
    testing::Values(
        // A level name alone sets the level for everything.
        FilterCase{"debug", "quorvane::intent", Level::Debug, true},
        FilterCase{"debug", "quorvane::intent", Level::Trace, false},
        FilterCase{"debug", "some::library", Level::Debug, true},
        FilterCase{"warn", "quorvane", Level::Warn, true},
        FilterCase{"warn", "quorvane", Level::Info, false},
        FilterCase{"error", "quorvane::server", Level::Error, true},
        FilterCase{"error", "quorvane::server", Level::Warn, false},
        FilterCase{"trace", "quorvane::llm", Level::Trace, true},
        // Level names are case-insensitive.
        FilterCase{"DEBUG", "quorvane::config", Level::Debug, true},
        FilterCase{"Info", "quorvane::config", Level::Debug, false},
        FilterCase{"Info", "quorvane::config", Level::Info, true},
        // An unparsable level part turns the whole text into "info".
        FilterCase{"info,x=verbose", "quorvane", Level::Info, true},
        FilterCase{"info,x=verbose", "quorvane", Level::Debug, false},
        FilterCase{"trace,quorvane=loud", "quorvane::llm", Level::Debug, false},
        FilterCase{"trace,quorvane=loud", "quorvane::llm", Level::Info, true},
        // A bare word that is no level name is a target with every level on.
        FilterCase{"verbose", "quorvane", Level::Error, false},
        FilterCase{"verbose", "quorvane::server", Level::Info, false},
        FilterCase{"verbose", "verbose", Level::Trace, true},
        FilterCase{"quorvane::llm", "quorvane::llm", Level::Trace, true},
        FilterCase{"quorvane::llm", "quorvane::server", Level::Error, false},
        // The empty text lets nothing through.
        FilterCase{"", "quorvane", Level::Error, false},
        FilterCase{"", "quorvane::server", Level::Error, false},
        // A target directive covers its module path and everything below it.
        FilterCase{"warn,quorvane::intent=debug", "quorvane::intent", Level::Debug, true},
        FilterCase{"warn,quorvane::intent=debug", "quorvane::intent", Level::Trace, false},
        FilterCase{"warn,quorvane::intent=debug", "quorvane::server", Level::Info, false},
        FilterCase{"warn,quorvane::intent=debug", "quorvane::server", Level::Warn, true},
        FilterCase{"warn,quorvane::intent=debug", "quorvane", Level::Info, false},
        FilterCase{"quorvane=debug", "quorvane::pipeline", Level::Debug, true},
        FilterCase{"quorvane=debug", "quorvanex", Level::Error, false},
        FilterCase{"quorvane=debug", "other", Level::Error, false},
        // The most specific directive wins, whatever the order.
        FilterCase{"quorvane::server=error,quorvane=trace", "quorvane::server", Level::Warn,
                   false},
        FilterCase{"quorvane::server=error,quorvane=trace", "quorvane::llm", Level::Trace, true},
        FilterCase{"quorvane=trace,quorvane::server=error", "quorvane::server", Level::Warn,
                   false},
        FilterCase{"trace,quorvane=off", "quorvane::server", Level::Error, false},
        FilterCase{"trace,quorvane=off", "other", Level::Trace, true},
        FilterCase{"quorvane=off", "quorvane", Level::Error, false},
        // Spaces around directives and empty directives are ignored.
        FilterCase{" warn , quorvane::llm = trace ", "quorvane::llm", Level::Trace, true},
        FilterCase{"info,,", "quorvane", Level::Info, true},
        FilterCase{"off", "quorvane", Level::Error, false}));

// A directive with "=" needs both a target before it and a known level after it. Without "=", a
// word such as "verbose" still parses, as a target.
TEST(Filter, LevelPartThatIsNoLevelNameDoesNotParse) {
  EXPECT_FALSE(Filter::parse("info,x=verbose").has_value());
  EXPECT_FALSE(Filter::parse("=debug").has_value());
  EXPECT_FALSE(Filter::parse("quorvane=").has_value());
  EXPECT_TRUE(Filter::parse("verbose").has_value());
  // Empty text is a valid filter that allows nothing, so it must not take the fallback to "info".
  EXPECT_TRUE(Filter::parse("").has_value());
}

// The longest matching target decides: "hyper::client" falls under "hyper" and gets Trace,
// "hyper::proto::h1" matches both "hyper" and "hyper::proto" and gets Warn from the longer one,
// and "other" is left with the bare "info".
TEST(FilterTable, UnknownTargetsAreWorkedOutOnDemand) {
  const FilterTable table(Filter::parse_or_info("info,hyper=trace,hyper::proto=warn"));
  EXPECT_EQ(table.verbosity_for("hyper::client"), Verbosity::Trace);
  EXPECT_EQ(table.verbosity_for("hyper::proto::h1"), Verbosity::Warn);
  EXPECT_EQ(table.verbosity_for("other"), Verbosity::Info);
}

}  // namespace
}  // namespace quorvane::log

/*
 * Checks that a live Capture records the log events its own filter admits, as level, target and
 * message, while no other output is installed. A capture takes effect when it is constructed and
 * stops when it goes out of scope, so its position in a test decides which events it sees.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "log/setup.hpp"

namespace quorvane::log {
namespace {

using testing::ElementsAre;

// No output installed: what a capture sees does not depend on set-up.
class CaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    SetupOptions quiet;
    quiet.filter = "";
    setup_with(quiet);
  }
};

TEST_F(CaptureTest, RecordsLevelTargetAndMessage) {
  Capture capture;
  debug(kIntent, "Routing: {} -> {} (explicit)", "SHELL", "LOCAL_ONLY");
  info(kMain, "Starting QUORVANE v{}", "0.1.0");
  EXPECT_THAT(capture.lines(), ElementsAre("DEBUG quorvane::intent: Routing: SHELL -> LOCAL_ONLY (explicit)",
                                           "INFO quorvane: Starting QUORVANE v0.1.0"));
}

TEST_F(CaptureTest, OwnFilterDecidesWhatIsRecordedAndEnabled) {
  // The bare warn is the level for targets without an entry of their own; quorvane::llm=debug
  // lowers it for one, so Debug passes there and Trace does not.
  Capture capture("warn,quorvane::llm=debug");
  EXPECT_TRUE(enabled(kLlm, Level::Debug));
  EXPECT_FALSE(enabled(kLlm, Level::Trace));
  EXPECT_FALSE(enabled(kServer, Level::Info));
  info(kServer, "skipped");
  warn(kServer, "kept");
  debug(kLlm, "also kept");
  EXPECT_THAT(capture.lines(), ElementsAre("WARN quorvane::server: kept",
                                           "DEBUG quorvane::llm: also kept"));
}

TEST_F(CaptureTest, NothingIsEnabledOnceCaptureIsGone) {
  {
    Capture capture;
    EXPECT_TRUE(enabled(kMain, Level::Trace));
  }
  EXPECT_FALSE(enabled(kMain, Level::Error));
}

TEST_F(CaptureTest, ClearForgetsRecordedLines) {
  Capture capture;
  info(kMain, "one");
  capture.clear();
  info(kMain, "two");
  EXPECT_THAT(capture.lines(), ElementsAre("INFO quorvane: two"));
}

TEST_F(CaptureTest, EveryLiveCaptureRecords) {
  Capture outer;
  // The stricter filter of inner does not narrow outer, which still gets the warning.
  Capture inner("error");
  warn(kPipeline, "w");
  error(kPipeline, "e");
  EXPECT_THAT(outer.lines(), ElementsAre("WARN quorvane::pipeline: w", "ERROR quorvane::pipeline: e"));
  EXPECT_THAT(inner.lines(), ElementsAre("ERROR quorvane::pipeline: e"));
}

TEST_F(CaptureTest, RecordsEventsFromManyThreads) {
  Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) info(kMain, "n {}", i);
    });
  }
  for (auto& thread : threads) thread.join();
  // The threads' lines may interleave in any order, so just the count is checked: 4 times 100.
  EXPECT_EQ(capture.lines().size(), 400U);
}

}  // namespace
}  // namespace quorvane::log

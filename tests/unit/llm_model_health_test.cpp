/*
 * Checks how ModelHealth holds callers back after a failed model call, with a clock the tests move
 * by hand so that nothing sleeps. A reported failure opens the window, skip_reason() then gives
 * either the reason to skip or nullopt to go ahead, and a reported success closes it. Asking is
 * not a pure read: the nullopt at the end of the window also claims the trial, so asking twice
 * gives two different answers.
 */
#include "llm/model_health.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quorvane::llm {
namespace {

using namespace std::chrono_literals;
using State = ModelHealth::State;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  ModelHealth::Clock clock() {
    // The lambda captures this, so the FakeClock must outlive the ModelHealth using it; the tests
    // declare it first, and it is destroyed last.
    return [this] { return now; };
  }
};

TEST(ModelHealth, ZeroWindowNeverSkips) {
  FakeClock time;
  ModelHealth health(0s, time.clock());
  EXPECT_FALSE(health.record_failure("refused"));
  EXPECT_EQ(health.skip_reason(), std::nullopt);
  EXPECT_EQ(health.state(), State::Closed);
}

TEST(ModelHealth, FailureSkipsForTheWindowThenOneCallerTriesAgain) {
  FakeClock time;
  ModelHealth health(10s, time.clock());
  EXPECT_TRUE(health.record_failure("connection refused"));
  EXPECT_FALSE(health.record_failure("connection refused"));  // already open: no second WARN
  time.now += 9s;
  EXPECT_EQ(health.skip_reason(), "connection refused");
  // 9s + 1s is exactly the 10s window, so its end already admits the trial.
  time.now += 1s;
  EXPECT_EQ(health.skip_reason(), std::nullopt);  // the trial
  EXPECT_EQ(health.state(), State::HalfOpen);
  EXPECT_EQ(health.skip_reason(), "connection refused");  // others wait for the trial
  health.record_success();
  EXPECT_EQ(health.state(), State::Closed);
  EXPECT_EQ(health.skip_reason(), std::nullopt);
}

TEST(ModelHealth, FailedTrialOpensAgainAndALostTrialIsRetriedAWindowLater) {
  FakeClock time;
  ModelHealth health(5s, time.clock());
  health.record_failure("HTTP 503");
  time.now += 5s;
  ASSERT_EQ(health.skip_reason(), std::nullopt);
  // True again, because a failed trial opens a new window, and its reason replaces "HTTP 503".
  EXPECT_TRUE(health.record_failure("timed out"));
  EXPECT_EQ(health.skip_reason(), "timed out");
  time.now += 5s;
  ASSERT_EQ(health.skip_reason(), std::nullopt);  // a trial whose caller never reports...
  time.now += 4s;
  EXPECT_EQ(health.skip_reason(), "timed out");
  time.now += 1s;
  EXPECT_EQ(health.skip_reason(), std::nullopt);  // ...is replaced a window later
}

}  // namespace
}  // namespace quorvane::llm

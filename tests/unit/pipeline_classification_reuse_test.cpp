// The table of kept classifications on its own, with an injected clock: hits within
// the window, expiry, the bound, keys, and the hand-over from an asking caller to
// the callers waiting on it.

#include "pipeline/classification_reuse.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

namespace quorvane::pipeline {
namespace {

using namespace std::chrono_literals;
using types::Intent;
using types::IntentClassification;
using Reuse = ClassificationReuse;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  Reuse::Clock clock() {
    return [this] { return now; };
  }
};

IntentClassification shell() { return {Intent::Shell, 0.9F, "lists files", std::nullopt}; }

bool asks_shared(const Reuse::Claim& claim) {
  const auto* ask = std::get_if<Reuse::Ask>(&claim);
  return ask != nullptr && ask->shared;
}

std::optional<Intent> reused_intent(const Reuse::Claim& claim) {
  const auto* kept = std::get_if<Reuse::Reused>(&claim);
  if (kept == nullptr) return std::nullopt;
  return kept->classification.intent;
}

TEST(ClassificationReuse, KeptForTheWindowFromTheClassificationThenAskedAgain) {
  FakeClock time;
  Reuse reuse(60s, Reuse::kDefaultMaxEntries, time.clock());
  const Reuse::Key key = Reuse::key("qwen", "ls the repo");

  ASSERT_TRUE(asks_shared(reuse.claim(key, {})));
  time.now += 5s;  // the model took its time; the window starts at its answer
  reuse.settle(key, shell());
  time.now += 59s;
  EXPECT_EQ(reused_intent(reuse.claim(key, {})), Intent::Shell);
  time.now += 1s;
  EXPECT_TRUE(asks_shared(reuse.claim(key, {})));  // expired: this caller asks again
  EXPECT_EQ(reuse.size(), 1U);
}

TEST(ClassificationReuse, ZeroWindowKeepsNothing) {
  FakeClock time;
  Reuse reuse(0s, Reuse::kDefaultMaxEntries, time.clock());
  const Reuse::Key key = Reuse::key("qwen", "ls");
  EXPECT_FALSE(reuse.enabled());
  const Reuse::Claim first = reuse.claim(key, {});
  ASSERT_TRUE(std::holds_alternative<Reuse::Ask>(first));
  EXPECT_FALSE(asks_shared(first));
  reuse.settle(key, shell());
  EXPECT_FALSE(asks_shared(reuse.claim(key, {})));
  EXPECT_EQ(reuse.size(), 0U);
}

TEST(ClassificationReuse, KeysSeparateTextsAndModels) {
  struct Case {
    std::string_view model_a, text_a, model_b, text_b;
    bool same;
  };
  const Case kCases[] = {
      {"qwen", "fix the test", "qwen", "fix the test", true},
      {"qwen", "fix the test", "llama", "fix the test", false},
      {"qwen", "fix the test", "qwen", "fix the test ", false},
      {"qwen", "a", "qwe", "na", false},  // the boundary between model and text counts
      {"", "fix", "fix", "", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Reuse::key(c.model_a, c.text_a) == Reuse::key(c.model_b, c.text_b), c.same)
        << c.model_a << "/" << c.text_a << " vs " << c.model_b << "/" << c.text_b;
  }
}

TEST(ClassificationReuse, BoundDropsTheOldestSettledKeyAndNeverOneInFlight) {
  FakeClock time;
  Reuse reuse(600s, 3, time.clock());
  ASSERT_TRUE(asks_shared(reuse.claim(1, {})));  // stays in flight, oldest of all
  for (Reuse::Key key : {2U, 3U}) {
    ASSERT_TRUE(asks_shared(reuse.claim(key, {})));
    time.now += 1s;
    reuse.settle(key, shell());
  }
  ASSERT_TRUE(asks_shared(reuse.claim(4, {})));  // key 2, the oldest settled one, goes
  EXPECT_EQ(reuse.size(), 3U);
  EXPECT_TRUE(asks_shared(reuse.claim(2, {})));  // gone: asked again (and key 3 goes)
  int woken = 0;
  EXPECT_TRUE(std::holds_alternative<Reuse::Wait>(reuse.claim(1, [&](const Reuse::Outcome&) { ++woken; })));
  reuse.settle(1, shell());
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(reuse.size(), 3U);
}

TEST(ClassificationReuse, FullOfCallsInFlightAsksUnshared) {
  FakeClock time;
  Reuse reuse(600s, 2, time.clock());
  ASSERT_TRUE(asks_shared(reuse.claim(1, {})));
  ASSERT_TRUE(asks_shared(reuse.claim(2, {})));
  const Reuse::Claim third = reuse.claim(3, {});
  ASSERT_TRUE(std::holds_alternative<Reuse::Ask>(third));
  EXPECT_FALSE(asks_shared(third));
  reuse.settle(3, shell());  // not registered: nothing kept
  EXPECT_EQ(reuse.size(), 2U);
}

// Who learns what when the asking caller ends one way or another.
TEST(ClassificationReuse, WaitersLearnTheOutcomeOnceAndOnlyAnAnswerIsKept) {
  enum class End { Settle, Fail, Abandon };
  struct Case {
    End end;
    std::size_t outcome_index;  // in Outcome: classification, error, abandoned
    bool kept;
  };
  const Case kCases[] = {{End::Settle, 0, true}, {End::Fail, 1, false}, {End::Abandon, 2, false}};
  for (const auto& c : kCases) {
    FakeClock time;
    Reuse reuse(60s, Reuse::kDefaultMaxEntries, time.clock());
    const Reuse::Key key = Reuse::key("qwen", "run the tests");
    ASSERT_TRUE(asks_shared(reuse.claim(key, {})));
    std::vector<std::size_t> woken;
    const auto record = [&woken](const Reuse::Outcome& outcome) { woken.push_back(outcome.index()); };
    const Reuse::Claim first = reuse.claim(key, record);
    const Reuse::Claim second = reuse.claim(key, record);
    const Reuse::Claim gone = reuse.claim(key, record);
    ASSERT_TRUE(std::holds_alternative<Reuse::Wait>(first));
    ASSERT_TRUE(std::holds_alternative<Reuse::Wait>(second));
    reuse.forget(key, std::get<Reuse::Wait>(gone).ticket);  // this one stopped waiting

    switch (c.end) {
      case End::Settle: reuse.settle(key, shell()); break;
      case End::Fail: reuse.fail(key, Error::timeout("LLM request timed out after 5s")); break;
      case End::Abandon: reuse.abandon(key); break;
    }
    reuse.settle(key, shell());  // a second end changes nothing and wakes nobody

    EXPECT_EQ(woken, (std::vector<std::size_t>{c.outcome_index, c.outcome_index}));
    const Reuse::Claim after = reuse.claim(key, {});
    if (c.kept) {
      EXPECT_EQ(reused_intent(after), Intent::Shell);
    } else {
      EXPECT_TRUE(asks_shared(after));  // the next caller asks the model itself
    }
  }
}

}  // namespace
}  // namespace quorvane::pipeline

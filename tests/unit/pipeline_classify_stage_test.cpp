// Stage 1 with the model in front of a fake local model on 127.0.0.1, with injected
// clocks: reuse over an agent turn and between pipelines (workers), one call for callers
// that arrive together, the skip window after a failed call, and the caller's limit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "llm/model_health.hpp"
#include "llm_test_support.hpp"
#include "log/log.hpp"
#include "pipeline/classification_reuse.hpp"
#include "pipeline/pipeline.hpp"
#include "support/chat_builders.hpp"
#include "support/fake_server.hpp"
#include "support/process.hpp"
#include "support/run_awaitable.hpp"

namespace quorvane::pipeline {
namespace {

using namespace std::chrono_literals;
using llm::test_support::kPath;
using quorvane::testing::completion_body;
using quorvane::testing::FakeServer;
using quorvane::testing::message;
using quorvane::testing::RecordedRequest;
using quorvane::testing::Responder;
using quorvane::testing::run;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using types::ChatMessage;
using types::Intent;
using types::MessageRole;
using types::Route;

// The reasoning "ls" marks an answer that came from the model; the keyword fallback says "Matched
// shell-related keywords" instead, so a test can tell the two apart by that field.
constexpr std::string_view kShellAnswer = R"({"intent":"SHELL","confidence":0.95,"reasoning":"ls"})";
// Start of the line logged for a reused answer; the tests append the intent, as in "SHELL", to get
// the whole line.
constexpr std::string_view kReusedLine =
    "DEBUG quorvane::pipeline: Classification reused for the same latest user message: intent=";

// Time that moves only when a test says so. Copies share one time point through the pointer, so
// advance() can be const and still be seen by every clock handed out. The time point is a plain
// value without a lock: advance it only between requests, never while one is running.
struct FakeClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  std::function<std::chrono::steady_clock::time_point()> clock() const {
    // Captures the pointer rather than the time, so an object built earlier reads the advanced
    // value on its next call, and the time point lives as long as the function does.
    return [now = now] { return *now; };
  }
  void advance(std::chrono::seconds by) const { *now += by; }
};

// Step `step` of an agent turn: the task, then per earlier step an assistant message
// with no text (its tool call) and the tool's result; the latest user message stays.
std::vector<ChatMessage> turn_step(std::string_view task, int step) {
  // Step 0 gives 2 messages and step 2 gives 6: system, user, then two pairs of assistant and tool
  // messages. The user message stays at index 1 and remains the latest one from that role.
  std::vector<ChatMessage> messages{message(MessageRole::System, "You are a coding agent."),
                                    message(MessageRole::User, std::string(task))};
  for (int i = 0; i < step; ++i) {
    messages.push_back(message(MessageRole::Assistant, std::string()));
    ChatMessage result = message(MessageRole::Tool, "output of step " + std::to_string(i));
    result.tool_call_id = "call_" + std::to_string(i);
    messages.push_back(std::move(result));
  }
  return messages;
}

// The lines of stage 1: the local model client's and the pipeline's, without the
// stage banners.
std::vector<std::string> stage_one_lines(const log::Capture& capture) {
  std::vector<std::string> lines;
  for (auto& line : capture.lines()) {
    const bool ours = line.find(" quorvane::pipeline: ") != std::string::npos ||
                      line.find(" quorvane::llm: ") != std::string::npos;
    // Stage banners are dropped wherever "Stage " occurs in the line, so the tests can compare the
    // remaining lines, reuse and fallback messages, one by one.
    if (ours && line.find("Stage ") == std::string::npos &&
        line.find("Pipeline completed") == std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Joins a fake model server with one reuse store and one health record, which every pipeline made
// by worker() shares. Tests steer the server through the atomics and read calls_ to learn how
// often the model was really asked.
class ClassifyStageRun : public ::testing::Test {
 protected:
  ClassifyStageRun() {
    server_.on(std::string(kPath), [this](const RecordedRequest&) {
      // Counted on arrival, before the delayed answer goes out, so a call its client later
      // abandons still counts.
      ++calls_;
      Responder responder = Responder::whole(status_.load(), status_.load() == 200
                                                                  ? completion_body(kShellAnswer)
                                                                  : R"({"error":"loading model"})");
      // Status and delay are read anew for each request, so a test may change them between calls
      // without registering the handler again.
      responder.head_delay = std::chrono::milliseconds(delay_ms_.load());
      return responder;
    });
    config_.llm.endpoint = server_.url(kPath);
    // Longer than the longest delay a test sets (3000 ms), so in the slow cases it is the caller's
    // limit that runs out, not the client's own timeout.
    config_.llm.timeout_secs = 5;
  }

  // A pipeline of one worker, sharing the process-wide objects of this test.
  Pipeline worker(config::Config config) {
    // The shared objects are taken from the members at this moment. A test that replaces health_
    // must do so before it calls worker(), or the pipeline keeps using the earlier record.
    auto pipeline = Pipeline::create(std::move(config), {reuse_, health_});
    EXPECT_TRUE(pipeline.has_value());
    return std::move(*pipeline);
  }
  Pipeline worker() { return worker(config_); }

  // Runs one request to its end before returning, so successive calls never overlap; tests that
  // need overlap use Worker or loops of their own. Without a limit the caller sets no bound on the
  // classification.
  PipelineResult process(const Pipeline& pipeline, std::vector<ChatMessage> messages,
                         std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    ProcessRequest request{std::move(messages), {}, std::nullopt};
    request.classify_timeout = limit;
    auto result = run(pipeline.process(std::move(request)));
    EXPECT_TRUE(result.has_value());
    // A failed request is recorded by the expectation above and yields a default result, since a
    // fatal assertion cannot be used in a function that returns a value.
    return result ? std::move(*result) : PipelineResult{};
  }

  FakeServer server_;
  std::atomic<int> calls_{0};
  std::atomic<int> status_{200};
  std::atomic<int> delay_ms_{0};
  config::Config config_;
  // Both clocks must be declared before reuse_ and health_, whose initializers call clock() on
  // them; members are initialized in order of declaration. Two clocks let a test age one window
  // without the other.
  FakeClock reuse_time_;
  FakeClock health_time_;
  std::shared_ptr<ClassificationReuse> reuse_ =
      std::make_shared<ClassificationReuse>(60s, ClassificationReuse::kDefaultMaxEntries, reuse_time_.clock());
  std::shared_ptr<llm::ModelHealth> health_ = std::make_shared<llm::ModelHealth>(30s, health_time_.clock());
};

TEST_F(ClassifyStageRun, AnAgentTurnIsClassifiedOnceAcrossWorkers) {
  const Pipeline first = worker();
  const Pipeline second = worker();
  log::Capture capture;

  std::vector<Route> routes;
  std::vector<ClassifiedBy> sources;
  for (int step = 0; step < 6; ++step) {
    // Even steps go to the first pipeline and odd ones to the second, so step 1 can only be a
    // reuse if the answer the first pipeline got is visible to the second.
    const Pipeline& pipeline = step % 2 == 0 ? first : second;
    const PipelineResult result = process(pipeline, turn_step("list the files in src", step));
    routes.push_back(result.route);
    sources.push_back(result.classified_by);
    EXPECT_EQ(result.model_wait.has_value(), step == 0) << "only the asking step waited on the model";
  }
  const std::vector<ClassifiedBy> expected_sources{ClassifiedBy::Model,  ClassifiedBy::Reused,
                                                   ClassifiedBy::Reused, ClassifiedBy::Reused,
                                                   ClassifiedBy::Reused, ClassifiedBy::Reused};
  EXPECT_EQ(sources, expected_sources);

  EXPECT_EQ(calls_.load(), 1);
  EXPECT_THAT(routes, ::testing::Each(Route::LocalOnly));
  const auto lines = stage_one_lines(capture);
  // Six steps less the one that asked: a successful model call leaves no line here, and each reuse
  // leaves one.
  ASSERT_EQ(lines.size(), 5U);
  for (const auto& line : lines) EXPECT_EQ(line, std::string(kReusedLine) + "SHELL");
}

TEST_F(ClassifyStageRun, ExpiredWindowAnotherMessageOrAnotherModelAsksAgain) {
  const Pipeline pipeline = worker();
  config::Config other_model = config_;
  // Endpoint and message text stay the same, so a further call can only come from the different
  // model name.
  other_model.llm.model = "another-model";
  const Pipeline other = worker(other_model);

  process(pipeline, turn_step("list the files", 0));
  process(pipeline, turn_step("list the files", 1));
  EXPECT_EQ(calls_.load(), 1);
  process(pipeline, turn_step("list the files in docs", 1));
  EXPECT_EQ(calls_.load(), 2);
  process(other, turn_step("list the files", 2));
  EXPECT_EQ(calls_.load(), 3);
  // The answer was stored at time 0 with a window of 60 s. At 59 s it is still reused, and that
  // reuse does not extend the window: one second later, at exactly 60 s, the model is asked again.
  reuse_time_.advance(59s);
  process(pipeline, turn_step("list the files", 3));
  EXPECT_EQ(calls_.load(), 3);
  reuse_time_.advance(1s);
  process(pipeline, turn_step("list the files", 4));
  EXPECT_EQ(calls_.load(), 4);
}

TEST_F(ClassifyStageRun, CallersArrivingTogetherShareOneCall) {
  delay_ms_ = 300;  // long enough for every worker to arrive while the call is out
  constexpr int kWorkers = 4;
  std::vector<Pipeline> pipelines;
  // All pipelines are in place before the first process() call, because growing the vector later
  // would move objects that running coroutines refer to.
  for (int i = 0; i < kWorkers; ++i) pipelines.push_back(worker());
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  std::vector<std::future<std::expected<PipelineResult, Error>>> results;
  for (int i = 0; i < kWorkers; ++i) {
    // One loop per worker, each run by a single thread. Spawning only queues the request; nothing
    // starts until the threads below run the loops, which brings the arrivals close together.
    loops.push_back(std::make_unique<boost::asio::io_context>(1));
    ProcessRequest request{turn_step("list the files in src", i), {}, std::nullopt};
    results.push_back(boost::asio::co_spawn(*loops.back(), pipelines[i].process(std::move(request)),
                                            boost::asio::use_future));
  }
  std::vector<std::thread> threads;
  for (auto& loop : loops) threads.emplace_back([&loop] { loop->run_for(10s); });
  for (auto& thread : threads) thread.join();

  for (auto& result : results) {
    // run_for may stop at 10 s with the request unfinished, and get() would then block forever;
    // checking for readiness first turns that into a test failure.
    ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
    auto answer = result.get();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->classification.intent, Intent::Shell);
    EXPECT_FLOAT_EQ(answer->classification.confidence, 0.95F);
  }
  EXPECT_EQ(calls_.load(), 1);
}

// One request on a loop of its own (a worker), run on its own thread until it is done.
struct Worker {
  // The pipeline is taken by reference and used by the coroutine on the other thread, so it must
  // outlive this object.
  Worker(const Pipeline& pipeline, std::vector<ChatMessage> messages,
         std::optional<std::chrono::milliseconds> limit) {
    ProcessRequest request{std::move(messages), {}, std::nullopt};
    request.classify_timeout = limit;
    result = boost::asio::co_spawn(loop, pipeline.process(std::move(request)), boost::asio::use_future);
    thread = std::thread([this] { loop.run_for(10s); });
  }
  PipelineResult get() {
    // Call get() exactly once for each Worker: the future gives its value only once, and
    // destroying a thread that was not joined terminates the program. The join lasts at most the
    // 10 s of run_for.
    thread.join();
    EXPECT_EQ(result.wait_for(0s), std::future_status::ready);
    auto answer = result.get();
    EXPECT_TRUE(answer.has_value());
    return answer ? std::move(*answer) : PipelineResult{};
  }
  boost::asio::io_context loop{1};
  std::future<std::expected<PipelineResult, Error>> result;
  std::thread thread;
};

TEST_F(ClassifyStageRun, AWaiterTakesOverWhenTheAskingCallerGivesUp) {
  // Longer than the first caller's 400 ms limit, so that caller leaves before its answer can
  // arrive.
  delay_ms_ = 1000;
  const Pipeline first = worker();
  const Pipeline second = worker();
  log::Capture capture;

  Worker impatient(first, turn_step("list the files", 0), 400ms);
  // Once the server has seen the first request, the first caller is certain to be the one asking,
  // and the second finds a call already out.
  ASSERT_TRUE(server_.wait_for_requests(1, 5000ms));
  Worker patient(second, turn_step("list the files", 1), std::nullopt);  // waits on the first call

  EXPECT_EQ(impatient.get().classification.reasoning, "Matched shell-related keywords");
  EXPECT_EQ(patient.get().classification.reasoning, "ls");  // from its own call
  EXPECT_EQ(calls_.load(), 2);
  // Only the caller that gave up logs a line. The waiter that took over was answered by the model
  // itself, so neither a fallback nor a reuse line appears for it.
  EXPECT_THAT(stage_one_lines(capture),
              ElementsAre("WARN quorvane::pipeline: LLM classification failed: Timeout error: LLM "
                          "classification timed out after 400ms, falling back to fast classifier"));
  // The one entry is the second caller's answer; the first caller's keyword result is not stored.
  EXPECT_EQ(reuse_->size(), 1U);
}

TEST_F(ClassifyStageRun, AWaiterPastItsOwnLimitFallsBackAndTheCallStillServesTheTurn) {
  // The waiter's 100 ms run out well before the answer at about 600 ms, while the asking caller
  // has no limit and stays to receive it.
  delay_ms_ = 600;
  const Pipeline first = worker();
  const Pipeline second = worker();
  log::Capture capture;

  Worker asking(first, turn_step("list the files", 0), std::nullopt);
  ASSERT_TRUE(server_.wait_for_requests(1, 5000ms));
  Worker hurried(second, turn_step("list the files", 1), 100ms);

  EXPECT_EQ(hurried.get().classification.reasoning, "Matched shell-related keywords");
  EXPECT_EQ(asking.get().classification.reasoning, "ls");
  // The waiter's timeout ended only its own wait: the call went on, its answer was stored, and
  // this third step reuses it without another call.
  EXPECT_EQ(process(second, turn_step("list the files", 2)).classification.reasoning, "ls");
  EXPECT_EQ(calls_.load(), 1);
  EXPECT_THAT(stage_one_lines(capture),
              ElementsAre("WARN quorvane::pipeline: LLM classification failed: Timeout error: LLM "
                          "classification timed out after 100ms, falling back to fast classifier",
                          std::string(kReusedLine) + "SHELL"));
}

TEST_F(ClassifyStageRun, FailedCallOpensTheSkipWindowForEveryRequest) {
  struct Case {
    std::string name;
    int status;
    bool refused;
    std::string reason;  // of the WARN line
  };
  const Case kCases[] = {
      {"loading (503)", 503, false,
       "LLM inference error: Request failed with status 503 Service Unavailable: {\"error\":\"loading model\"}"},
      {"500", 500, false,
       "LLM inference error: Request failed with status 500 Internal Server Error: {\"error\":\"loading model\"}"},
      {"refused", 200, true, "HTTP request error: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    status_ = c.status;
    calls_ = 0;
    // A new record for each case, made before the pipeline that takes it; otherwise the window
    // opened by the previous case would skip this case's first call. The reuse store can stay,
    // since failed calls leave nothing in it for the same "ls -la" message.
    health_ = std::make_shared<llm::ModelHealth>(30s, health_time_.clock());
    config::Config config = config_;
    if (c.refused) {
      config.llm.endpoint = "http://127.0.0.1:" + std::to_string(test::free_tcp_port()) + std::string(kPath);
    }
    const Pipeline pipeline = worker(config);
    log::Capture capture;

    for (int step = 0; step < 3; ++step) {
      const PipelineResult result = process(pipeline, turn_step("ls -la", step));
      EXPECT_EQ(result.classification.reasoning, "Matched shell-related keywords");
      // The failed call fell back; the requests after it skipped the model.
      EXPECT_EQ(result.classified_by, step == 0 ? ClassifiedBy::Keywords : ClassifiedBy::Skipped);
    }

    EXPECT_EQ(calls_.load(), c.refused ? 0 : 1);
    const auto lines = stage_one_lines(capture);
    ASSERT_EQ(lines.size(), 4U);  // the client's ERROR line once, a WARN line per request
    EXPECT_THAT(lines[0], ::testing::StartsWith("ERROR quorvane::llm: "));
    for (std::size_t i = 1; i < lines.size(); ++i) {
      EXPECT_THAT(lines[i], ::testing::StartsWith("WARN quorvane::pipeline: LLM classification failed: " + c.reason));
      EXPECT_THAT(lines[i], ::testing::EndsWith(", falling back to fast classifier"));
    }
    // A skipped request never reaches the client, so its warning can only match if the health
    // record keeps the text of the original failure.
    EXPECT_EQ(lines[2], lines[1]);  // the skipped requests carry the failure that opened the window
  }
}

TEST_F(ClassifyStageRun, AfterTheWindowOneTrialAsksAndItsAnswerClosesTheWindow) {
  status_ = 503;
  const Pipeline pipeline = worker();
  process(pipeline, turn_step("ls", 0));
  ASSERT_EQ(calls_.load(), 1);

  // The failure at time 0 opens a window of 30 s: at 29 s requests are still skipped, at 30 s one
  // trial goes out. Its 503 starts a new window, which ends at 60 s.
  health_time_.advance(29s);
  process(pipeline, turn_step("ls", 1));
  EXPECT_EQ(calls_.load(), 1);  // still skipped
  health_time_.advance(1s);
  process(pipeline, turn_step("ls", 2));
  EXPECT_EQ(calls_.load(), 2);  // the trial, still loading: open again
  process(pipeline, turn_step("ls", 3));
  EXPECT_EQ(calls_.load(), 2);

  health_time_.advance(30s);
  status_ = 200;
  log::Capture capture;
  EXPECT_EQ(process(pipeline, turn_step("cat the readme", 0)).classification.confidence, 0.95F);
  EXPECT_EQ(calls_.load(), 3);  // the trial answered: closed
  EXPECT_EQ(health_->state(), llm::ModelHealth::State::Closed);
  // A message not seen before, so the stored answer cannot serve it and the extra call shows that
  // the model is asked normally again.
  process(pipeline, turn_step("grep for main", 0));
  EXPECT_EQ(calls_.load(), 4);
  // Each request since the capture began had a new message and got a model answer, so there is
  // neither a fallback nor a reuse line.
  EXPECT_TRUE(stage_one_lines(capture).empty());
}

TEST_F(ClassifyStageRun, AnswersThatAreNotAnOutageKeepTheModelAsked) {
  const Pipeline pipeline = worker();
  status_ = 404;
  process(pipeline, turn_step("ls", 0));
  process(pipeline, turn_step("ls", 1));
  // The second call also shows that a failed classification is not kept for reuse, as both steps
  // have the same latest user message.
  EXPECT_EQ(calls_.load(), 2);  // a 404 is a wrong endpoint or model, not an outage
  EXPECT_EQ(health_->state(), llm::ModelHealth::State::Closed);
}

TEST_F(ClassifyStageRun, CallerLimitFallsBackCancelsTheCallAndLeavesTheModelAsked) {
  delay_ms_ = 3000;
  const Pipeline pipeline = worker();
  log::Capture capture;

  const PipelineResult result = process(pipeline, turn_step("ls -la", 0), 100ms);

  EXPECT_EQ(result.classification.reasoning, "Matched shell-related keywords");
  EXPECT_THAT(stage_one_lines(capture),
              ElementsAre("WARN quorvane::pipeline: LLM classification failed: Timeout error: LLM "
                          "classification timed out after 100ms, falling back to fast classifier"));
  EXPECT_TRUE(server_.wait_for_client_close(1, 5000ms));
  // Running out of the caller's time says nothing about the model's health, so no skip window
  // opens; with one open, the request below would be skipped and the count would stay at 1.
  EXPECT_EQ(health_->state(), llm::ModelHealth::State::Closed);
  EXPECT_EQ(reuse_->size(), 0U);  // nothing kept, nothing left in flight

  delay_ms_ = 0;
  process(pipeline, turn_step("ls -la", 1), 2000ms);
  EXPECT_EQ(calls_.load(), 2);  // asked again; answered within the limit
  EXPECT_EQ(reuse_->size(), 1U);
}

}  // namespace
}  // namespace quorvane::pipeline

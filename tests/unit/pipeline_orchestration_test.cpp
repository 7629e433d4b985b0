// Whole pipeline runs against a fake local model on 127.0.0.1: routes, the
// messages handed on, the log lines in order and the fallback path.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/run_awaitable.hpp"
#include "client/http_client.hpp"
#include "log/log.hpp"
#include "pipeline/pipeline.hpp"
#include "support/chat_builders.hpp"
#include "support/fake_server.hpp"
#include "support/process.hpp"
#include "llm_test_support.hpp"
#include "types/chat_codec.hpp"
#include "types/content.hpp"

namespace quorvane::pipeline {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::FakeServer;
using quorvane::testing::message;
using quorvane::testing::Responder;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using types::ChatMessage;
using types::Intent;
using types::MessageRole;
using types::Route;

using quorvane::testing::completion_body;
using llm::test_support::kPath;
constexpr std::string_view kStage1 = "INFO quorvane::pipeline: Stage 1: Intent Classification";
constexpr std::string_view kStage2 =
    "INFO quorvane::pipeline: Stage 2-4: Context Compression & Prompt Engineering";

using quorvane::testing::run;

// "Pipeline completed in <n>ms, intent=<intent>, route=<route>"
std::string completed(std::string_view intent, std::string_view route) {
  // The result is a pattern, as the elapsed milliseconds differ on each run. MatchesRegex has to
  // match the whole line, so text after the route would fail the test.
  return "INFO quorvane::pipeline: Pipeline completed in [0-9]+ms, intent=" + std::string(intent) +
         ", route=" + std::string(route);
}

// The lines of the pipeline and the local model client, in order.
std::vector<std::string> stage_lines(const log::Capture& capture) {
  std::vector<std::string> lines;
  for (auto& line : capture.lines()) {
    // The leading space and trailing colon tie the search to the logger name, so lines logged
    // under other names drop out while the captured order stays.
    if (line.find(" quorvane::pipeline: ") != std::string::npos ||
        line.find(" quorvane::llm: ") != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

// A local model that answers every classification with `answer`.
class PipelineRun : public ::testing::Test {
 protected:
  // Register the reply before the run starts. Text that isn't JSON still arrives as a successful
  // 200 answer, so it tests parsing and not transport.
  void answer(std::string_view model_answer) {
    server_.on(std::string(kPath), Responder::whole(200, completion_body(model_answer)));
  }

  // Builds from config_ as it stands at the call, so tests must change it beforehand. It also
  // overwrites llm.endpoint, which is why tests with another address call create themselves.
  Pipeline pipeline() {
    config_.llm.endpoint = server_.url(kPath);
    auto pipeline = Pipeline::create(config_);
    EXPECT_TRUE(pipeline.has_value());
    return std::move(*pipeline);
  }

  // Builds a new pipeline per call, so a change to config_ between two calls takes effect. The
  // local keeps the pipeline alive until run returns.
  PipelineResult process(ProcessRequest request) {
    const Pipeline p = pipeline();
    auto result = run(p.process(std::move(request)));
    EXPECT_TRUE(result.has_value()) << result.error().display();
    return std::move(*result);
  }

  FakeServer server_;
  config::Config config_;
};

// The local route hands back the messages untouched, system message and image included, and skips
// compression, so no Stage 2-4 line appears. "List" together with "src" in the text yields the one
// command ls -la src.
TEST_F(PipelineRun, LocalOnlyKeepsTheMessagesExactly) {
  answer(R"({"intent":"SHELL","confidence":0.95,"reasoning":"listing"})");
  log::Capture capture;
  std::vector<types::ContentPart> parts{types::TextPart{"List the files in src"},
                                        types::ImagePart{{"http://x/shot.png", "high"}}};
  const std::vector<ChatMessage> messages{message(MessageRole::System, "be brief"),
                                          message(MessageRole::User, parts)};

  const PipelineResult result = process({messages, {}, std::nullopt});

  EXPECT_EQ(result.classification.intent, Intent::Shell);
  EXPECT_FLOAT_EQ(result.classification.confidence, 0.95F);
  EXPECT_EQ(result.route, Route::LocalOnly);
  EXPECT_TRUE(result.is_local);
  EXPECT_EQ(result.messages, messages);
  ASSERT_EQ(result.local_commands.size(), 1U);
  EXPECT_EQ(result.local_commands[0].command, "ls");
  EXPECT_THAT(result.local_commands[0].args, ElementsAre("-la", "src"));
  EXPECT_THAT(stage_lines(capture),
              ElementsAre(kStage1, MatchesRegex(completed("SHELL", "local_only"))));
}

TEST_F(PipelineRun, RemoteOnlyCompressesLongUserMessages) {
  answer(R"({"intent":"EXPLORATION","confidence":0.9,"reasoning":"how"})");
  log::Capture capture;
  std::string long_text;
  // Each line holds "list" and "src", which would give a shell request a command. The empty
  // local_commands below is therefore not due to text that fails to match.
  for (int line = 1; line <= 30; ++line)
    long_text += "list src line " + std::to_string(line) + "\n";

  const PipelineResult result =
      process({{message(MessageRole::User, long_text)}, {}, std::nullopt});

  EXPECT_EQ(result.route, Route::RemoteOnly);
  EXPECT_FALSE(result.is_local);
  ASSERT_EQ(result.messages.size(), 1U);
  // The final line feed opens no extra line: the header counts 30, not 31.
  EXPECT_THAT(types::text_content(result.messages[0].content),
              StartsWith("[Output truncated: 30 lines -> showing first 20]\nlist src line 1\n"));
  EXPECT_TRUE(result.local_commands.empty());
  EXPECT_THAT(stage_lines(capture),
              ElementsAre(kStage1, kStage2, MatchesRegex(completed("EXPLORATION", "remote_only"))));
}

TEST_F(PipelineRun, LocalThenRemoteJoinsUserTextPartsAndKeepsImages) {
  answer(R"({"intent":"DEBUG","confidence":0.9})");
  std::vector<types::ContentPart> parts{types::TextPart{"a"},
                                        types::ImagePart{{"http://x/y.png", std::nullopt}},
                                        types::TextPart{"b"}};

  const PipelineResult result = process({{message(MessageRole::User, parts)}, {}, std::nullopt});

  EXPECT_EQ(result.route, Route::LocalThenRemote);
  ASSERT_EQ(result.messages.size(), 1U);
  // Texts "a" and "b" merge into one part, joined by a line feed and placed first; the image that
  // stood between them follows. The content stays a list of parts, not a plain string.
  const std::vector<types::ContentPart> expected{types::TextPart{"a\nb"}, parts[1]};
  EXPECT_EQ(result.messages[0].content, types::MessageContent(expected));
}

TEST_F(PipelineRun, ShellRoutedRemoteGetsNoLocalCommands) {
  answer(R"({"intent":"SHELL","confidence":0.95})");
  // SHELL routes locally by default, so it leaves that list before joining the remote one. On the
  // local route this text gives ls -la src; the empty result shows that the route matters as well
  // as the intent.
  config_.routing.local_only_intents.clear();
  config_.routing.remote_only_intents = {"SHELL"};

  const PipelineResult result =
      process({{message(MessageRole::User, "list the files in src")}, {}, std::nullopt});

  EXPECT_EQ(result.route, Route::RemoteOnly);
  EXPECT_TRUE(result.local_commands.empty());
}

TEST_F(PipelineRun, UnreachableModelFallsBackToKeywords) {
  // The pipeline() helper would put the fake server's address back, so the endpoint is set and the
  // pipeline created here.
  config_.llm.endpoint =
      "http://127.0.0.1:" + std::to_string(test::free_tcp_port()) + std::string(kPath);
  auto pipeline = Pipeline::create(config_);
  ASSERT_TRUE(pipeline.has_value());
  log::Capture capture;

  ProcessRequest request{{message(MessageRole::User, "ls -la")}, {}, std::nullopt};
  auto result = run(pipeline->process(std::move(request)));

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->classification.intent, Intent::Shell);
  EXPECT_EQ(result->classification.reasoning, "Matched shell-related keywords");
  EXPECT_EQ(result->route, Route::LocalOnly);
  // The client logs its error first, then the pipeline warns and falls back, and the run still
  // ends with its completion line. The caller gets a normal result, not the transport error.
  EXPECT_THAT(stage_lines(capture),
              ElementsAre(kStage1, StartsWith("ERROR quorvane::llm: LLM request error: "),
                          MatchesRegex("WARN quorvane::pipeline: LLM classification failed: "
                                       "HTTP request error: .*, falling back to fast classifier"),
                          MatchesRegex(completed("SHELL", "local_only"))));
}

TEST_F(PipelineRun, ModelTimeoutFallsBackWithTheTimeoutText) {
  server_.on(std::string(kPath), Responder::stall());
  // Has to precede pipeline(), which reads config_. The same number shows up as "1s" in both
  // expected lines.
  config_.llm.timeout_secs = 1;
  log::Capture capture;

  const Pipeline p = pipeline();
  // Calling classify_intent directly bypasses process, so neither the Stage 1 line nor the
  // completion line is logged.
  auto result = run(p.classify_intent({message(MessageRole::User, "An error occurred")}));

  EXPECT_EQ(result.intent, Intent::Debug);
  EXPECT_THAT(stage_lines(capture),
              ElementsAre("ERROR quorvane::llm: LLM request timeout after 1s",
                          "WARN quorvane::pipeline: LLM classification failed: Timeout error: LLM "
                          "request timed out after 1s, falling back to fast classifier"));
}

// The HTTP exchange succeeds and only parsing fails, so the pipeline's warning stands alone,
// without a quorvane::llm error. "Hello" then gives the keyword classifier's Unknown at 0.3.
TEST_F(PipelineRun, UnreadableAnswerFallsBack) {
  answer("I think it is a shell thing");
  log::Capture capture;

  const Pipeline p = pipeline();
  auto result = run(p.classify_intent({message(MessageRole::User, "Hello")}));

  EXPECT_EQ(result.intent, Intent::Unknown);
  EXPECT_FLOAT_EQ(result.confidence, 0.3F);
  EXPECT_THAT(stage_lines(capture),
              ElementsAre(StartsWith("WARN quorvane::pipeline: LLM classification failed: Intent "
                                     "classification error: Failed to parse intent "
                                     "classification: ")));
}

// Three runs share one model answer. Each block has its own capture, so the lines of one run
// aren't counted in the next.
TEST_F(PipelineRun, ImageStageRunsOnlyWhenEnabledWithImages) {
  answer(R"({"intent":"VISION","confidence":0.9})");
  const std::vector<types::ImageInput> two{{"/img/logo.png", std::nullopt},
                                           {"/photos/screenshot.png", std::nullopt}};
  const std::vector<ChatMessage> messages{message(MessageRole::User, "look at this")};
  {
    log::Capture capture;
    const PipelineResult result = process({messages, two, std::nullopt});
    ASSERT_EQ(result.image_results.size(), 2U);
    // The inputs differ only in their path, yet the logo is dropped while the screenshot keeps its
    // path as the URL.
    EXPECT_EQ(result.image_results[0].transmission, types::ImageTransmission::Dropped);
    EXPECT_EQ(result.image_results[1].compressed_url, "/photos/screenshot.png");
    EXPECT_THAT(stage_lines(capture),
                ElementsAre(kStage1, kStage2,
                            "INFO quorvane::pipeline: Stage 5-8: Image Processing (2 images)",
                            MatchesRegex(completed("VISION", "local_then_remote"))));
  }
  {
    log::Capture capture;
    const PipelineResult result = process({messages, {}, std::nullopt});
    EXPECT_TRUE(result.image_results.empty());
    // The three lines are Stage 1, Stage 2-4 and completion; a Stage 5-8 line would make four.
    EXPECT_EQ(stage_lines(capture).size(), 3U);
  }
  // Takes effect because the process helper builds another pipeline from config_ below.
  config_.image_pipeline.enabled = false;
  {
    log::Capture capture;
    const PipelineResult result = process({messages, two, std::nullopt});
    EXPECT_TRUE(result.image_results.empty());
    EXPECT_EQ(stage_lines(capture).size(), 3U);
  }
}

TEST_F(PipelineRun, NoUserMessageMakesNoModelCall) {
  // Had the model been asked, this answer would have led to SHELL and the local route. Unknown
  // with remote_only shows it was not used, and the absence of a warning shows that a missing user
  // message isn't handled as a failed classification.
  answer(R"({"intent":"SHELL","confidence":1})");
  log::Capture capture;

  const PipelineResult result =
      process({{message(MessageRole::System, "you are helpful")}, {}, std::nullopt});

  EXPECT_EQ(result.classification.intent, Intent::Unknown);
  EXPECT_EQ(result.classification.reasoning, "No user message found");
  EXPECT_EQ(result.route, Route::RemoteOnly);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_THAT(stage_lines(capture),
              ElementsAre(kStage1, kStage2, MatchesRegex(completed("UNKNOWN", "remote_only"))));
}

TEST_F(PipelineRun, InjectedClientServesTheLocalModel) {
  answer(R"({"intent":"META","confidence":0.99})");
  auto http = client::make_curl_client({});
  ASSERT_TRUE(http.has_value());
  // Set by hand because the pipeline() helper goes through create, which takes no client.
  config_.llm.endpoint = server_.url(kPath);
  auto pipeline = Pipeline::create_with_client(config_, *http);
  ASSERT_TRUE(pipeline.has_value());

  ProcessRequest request{{message(MessageRole::User, "who are you")}, {}, std::nullopt};
  auto result = run(pipeline->process(std::move(request)));

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->route, Route::LocalOnly);
  EXPECT_EQ(server_.requests().size(), 1U);
}

TEST_F(PipelineRun, AbandonedRunStopsTheModelCallAndLogsNothingMore) {
  server_.on(std::string(kPath), Responder::stall());
  log::Capture capture;
  const Pipeline p = pipeline();
  boost::asio::io_context ioc;
  boost::asio::cancellation_signal cancel;
  ProcessRequest request{{message(MessageRole::User, "ls")}, {}, std::nullopt};
  // The coroutine is queued before the runner thread starts, since run() returns at once on a
  // context without work. The future lets the test thread wait with a time limit.
  auto done = boost::asio::co_spawn(
      ioc, p.process(std::move(request)),
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  std::thread runner([&ioc] { ioc.run(); });

  // Waiting for the request makes the cancellation hit a run that is already inside the stalled
  // model call.
  const bool requested = server_.wait_for_requests(1, 5000ms);
  // A cancellation_signal isn't thread-safe, so emit runs on the context's thread, where the
  // coroutine runs too.
  boost::asio::post(ioc, [&cancel] { cancel.emit(boost::asio::cancellation_type::terminal); });
  const bool finished = done.wait_for(5s) == std::future_status::ready;
  // Without the stop, a run that ignored the cancellation would leave join() blocked. Joining
  // comes before the ASSERT lines because they return early, and destroying a joinable std::thread
  // calls std::terminate.
  if (!finished) ioc.stop();
  runner.join();

  ASSERT_TRUE(requested);
  ASSERT_TRUE(finished);
  // The cancelled run ends with an error in its result; an escaped exception would be rethrown by
  // get(). Stage 1 stays the only line, so cancellation sets off neither the keyword fallback nor
  // a completion line.
  EXPECT_FALSE(done.get().has_value());
  EXPECT_TRUE(server_.wait_for_client_close(1, 5000ms));
  EXPECT_THAT(stage_lines(capture), ElementsAre(kStage1));
}

}  // namespace
}  // namespace quorvane::pipeline

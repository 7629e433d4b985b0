// Classification of agent traffic through the real binary: the steps of one agent turn
// (same latest user message, growing tool results) reuse one classification across
// workers and protocols, and a local model that is refused, hangs or fails is skipped
// for the window instead of being waited on by every request.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>

#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proxy_fixture.hpp"

namespace quorvane::test {
namespace {

using ::testing::HasSubstr;
using testing::FakeServer;
using testing::Responder;

constexpr std::string_view kCompletion =
    R"({"id":"up-1","object":"chat.completion","created":1,"model":"gpt-test","choices":[{"index":0,"message":{"role":"assistant","content":"done"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
constexpr std::string_view kDebugAnswer =
    R"({"id":"l-1","object":"chat.completion","created":1,"model":"local","choices":[{"index":0,"message":{"role":"assistant","content":"{\"intent\":\"DEBUG\",\"confidence\":0.9,\"reasoning\":\"a failure\"}"},"finish_reason":"stop"}],"usage":{"prompt_tokens":200,"completion_tokens":20,"total_tokens":220}})";
constexpr std::string_view kOpenAi = "compatibility:\n  mode: openai\n";
constexpr std::string_view kFallback = "LLM classification failed: ";

// Step `step` of an agent turn as an agent sends it: tools declared (one without
// parameters), each earlier step an assistant message with "content": null and a tool
// call followed by the tool's result, the task staying the latest user message.
std::string turn_step(std::string_view task, int step) {
  std::string messages = R"([{"role":"system","content":"You are a coding agent."},{"role":"user","content":")" +
                         std::string(task) + R"("})";
  for (int i = 0; i < step; ++i) {
    const std::string id = "call_" + std::to_string(i);
    messages += R"(,{"role":"assistant","content":null,"tool_calls":[{"id":")" + id +
                R"(","type":"function","function":{"name":"read","arguments":"{\"path\":\"src/main.cpp\"}"}}]})";
    messages += R"(,{"role":"tool","tool_call_id":")" + id + R"(","content":"line )" + std::to_string(i) +
                R"( of the file"})";
  }
  return R"({"model":"gpt-test","messages":)" + messages +
         R"(],"tools":[{"type":"function","function":{"name":"read","description":"Read a file",)"
         R"("parameters":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}}},)"
         R"({"type":"function","function":{"name":"list_dir","description":"List the directory"}}],)"
         R"("tool_choice":"auto"})";
}

RunResult chat(const Proxy& proxy, const std::string& body, const std::string& protocol) {
  return curl({protocol, "-H", "content-type: application/json", "-d", body, "-w", "\n%{http_code}",
               proxy.url("/v1/chat/completions")});
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// The proxy's log once `needle` has shown up `count` times (the log is written by its own
// thread, so the last lines may come a moment after the last answer), or after 5 s.
std::string log_with(Proxy& proxy, std::string_view needle, std::size_t count) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (count_of(proxy.process().stdout_text(), needle) >= count) break;
    std::this_thread::sleep_for(100ms);
  }
  return proxy.process().stdout_text();
}

// The thread numbers of the log lines that hold `needle`.
std::set<std::string> threads_of(const std::string& log, std::string_view needle) {
  std::set<std::string> threads;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("ThreadId(");
    if (line.find(needle) != std::string::npos && at != std::string::npos) {
      threads.insert(line.substr(at, line.find(')', at) - at + 1));
    }
  }
  return threads;
}

struct ClassificationE2e : ::testing::Test {
  FakeServer upstream;
  FakeServer local_model;

  std::unique_ptr<Proxy> start(ProxyOptions options) {
    options.upstream_url = upstream.url("/v1");
    if (options.llm_endpoint.empty()) options.llm_endpoint = local_model.url("/v1/chat/completions");
    options.extra_yaml += kOpenAi;
    auto proxy = std::make_unique<Proxy>(options);
    EXPECT_TRUE(proxy->ready()) << proxy->process().stderr_text();
    return proxy;
  }
};

TEST_F(ClassificationE2e, AnAgentTurnIsClassifiedOnceAcrossWorkersOverBothProtocols) {
  upstream.on("/v1/chat/completions", Responder::whole(200, std::string(kCompletion)));
  // Slow enough that the steps sent together all arrive while the one call is out.
  local_model.on("/v1/chat/completions",
                 Responder::whole(200, std::string(kDebugAnswer)).delayed(300ms));
  ProxyOptions options;
  options.llm_yaml = "  reuse-classification-secs: 600\n";
  options.log_level = "debug";
  auto proxy = start(options);

  // Eight steps at once (an agent and its side requests, several sessions), each on a
  // connection of its own so that they land on several workers, then two more after the
  // classification is kept.
  constexpr int kTogether = 8;
  constexpr int kSteps = 10;
  const auto send = [&proxy](int step) {
    return chat(*proxy, turn_step("Why does the parser reject this file?", step),
                step % 2 == 0 ? "--http1.1" : "--http2-prior-knowledge");
  };
  std::vector<std::future<RunResult>> together;
  for (int step = 0; step < kTogether; ++step) together.push_back(std::async(std::launch::async, send, step));
  std::vector<RunResult> results;
  for (auto& result : together) results.push_back(result.get());
  for (int step = kTogether; step < kSteps; ++step) results.push_back(send(step));
  for (const auto& result : results) {
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, std::string(kCompletion) + "\n200");
  }

  EXPECT_EQ(local_model.requests().size(), 1U);
  ASSERT_TRUE(upstream.wait_for_requests(kSteps, 5s));
  const std::string log = log_with(*proxy, "Pipeline completed in ", kSteps);
  EXPECT_EQ(count_of(log, "Classification reused for the same latest user message: intent=DEBUG"),
            std::size_t{kSteps - 1});
  EXPECT_EQ(count_of(log, "intent=DEBUG, route=local_then_remote"), std::size_t{kSteps});
  // The one classification served steps on other workers than its own (the proxy runs a
  // worker per CPU it may use, as this test does).
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0 && CPU_COUNT(&cpus) >= 4) {
    EXPECT_GE(threads_of(log, "Stage 1: Intent Classification").size(), 2U) << log;
  }

  // Another task in the same session is classified anew.
  const auto other = chat(*proxy, turn_step("Now rename the option", 0), "--http1.1");
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(local_model.requests().size(), 2U);
}

// How a local model that is not serving behaves, as the proxy sees it.
struct Outage {
  std::string name;
  bool refused;         // nobody listens
  Responder responder;  // otherwise
  std::string reason;   // the start of the failure the WARN lines carry
};

TEST_F(ClassificationE2e, ALocalModelThatIsDownIsSkippedForTheWindow) {
  const Outage kOutages[] = {
      {"refused", true, Responder::whole(200, ""), "HTTP request error: "},
      {"hanging", false, Responder::stall(), "Timeout error: LLM request timed out after 1s"},
      {"500", false, Responder::whole(500, "boom"),
       "LLM inference error: Request failed with status 500 Internal Server Error: boom"},
      {"loading (503)", false, Responder::whole(503, R"({"error":{"message":"Loading model"}})"),
       "LLM inference error: Request failed with status 503 Service Unavailable: "},
  };
  for (const auto& outage : kOutages) {
    SCOPED_TRACE(outage.name);
    FakeServer model;
    model.on("/v1/chat/completions", outage.responder);
    upstream.on("/v1/chat/completions", Responder::whole(200, std::string(kCompletion)));
    ProxyOptions options;
    options.llm_yaml = "  skip-after-failure-secs: 600\n";
    options.llm_timeout_secs = 1;
    options.llm_endpoint = outage.refused ? "http://127.0.0.1:" + std::to_string(free_tcp_port()) +
                                                "/v1/chat/completions"
                                          : model.url("/v1/chat/completions");
    auto proxy = start(options);

    constexpr int kRequests = 4;
    for (int step = 0; step < kRequests; ++step) {
      // Different tasks: a skip is not a reuse.
      const auto result = chat(*proxy, turn_step("Why does step " + std::to_string(step) + " fail?", 1),
                               step % 2 == 0 ? "--http1.1" : "--http2-prior-knowledge");
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, std::string(kCompletion) + "\n200");
    }

    // Asked once: the other requests did not wait on it.
    EXPECT_EQ(model.requests().size(), outage.refused ? 0U : 1U);
    const std::string log = log_with(*proxy, "Pipeline completed in ", kRequests);
    EXPECT_EQ(count_of(log, " ERROR ThreadId("), 1U) << log;  // the one failed call
    EXPECT_EQ(count_of(log, std::string(kFallback) + outage.reason), std::size_t{kRequests}) << log;
    EXPECT_EQ(count_of(log, ", falling back to fast classifier"), std::size_t{kRequests});
  }
}

TEST_F(ClassificationE2e, KeysAbsentAskTheModelForEveryStep) {
  upstream.on("/v1/chat/completions", Responder::whole(200, std::string(kCompletion)));
  local_model.on("/v1/chat/completions", Responder::whole(500, "boom"));
  ProxyOptions options;
  options.log_level = "debug";
  auto proxy = start(options);

  constexpr int kSteps = 3;
  for (int step = 0; step < kSteps; ++step) {
    const auto result = chat(*proxy, turn_step("Why does the parser reject this file?", step), "--http1.1");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, std::string(kCompletion) + "\n200");
  }
  local_model.on("/v1/chat/completions", Responder::whole(200, std::string(kDebugAnswer)));
  for (int step = 0; step < kSteps; ++step) {
    const auto result = chat(*proxy, turn_step("Why does the parser reject this file?", step), "--http1.1");
    ASSERT_EQ(result.status, 0) << result.err;
  }

  EXPECT_EQ(local_model.requests().size(), std::size_t{2 * kSteps});
  const std::string log = log_with(*proxy, "Pipeline completed in ", 2 * kSteps);
  EXPECT_EQ(count_of(log, "LLM request failed: 500 Internal Server Error - boom"), std::size_t{kSteps});
  EXPECT_EQ(count_of(log, kFallback), std::size_t{kSteps});
  EXPECT_EQ(count_of(log, "Classification reused"), 0U);
}

}  // namespace
}  // namespace quorvane::test

// Agent turns end to end: the real binary between curl and a fake upstream and a fake
// local model that answer as the real ones do (streamed tool-call deltas, a usage
// chunk), with local answers by the model and streams routed by the keyword classifier.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy_fixture.hpp"

namespace quorvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Chunk;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Responder;

const std::vector<std::string> kProtocols{"--http1.1", "--http2-prior-knowledge"};

// One request of an agent turn after `done` tool round trips: streamed with
// include_usage, two tools (one without parameters), every earlier tool call with
// "content": null and its result, all under the same latest user message.
std::string agent_request(std::string_view task, int done) {
  std::string body = R"({"model":"gpt-big","messages":[{"role":"system","content":"You are a coding agent."},)";
  body += R"({"role":"user","content":")" + std::string(task) + "\"}";
  for (int i = 0; i < done; ++i) {
    const std::string id = "call_" + std::to_string(i);
    body += R"(,{"role":"assistant","content":null,"tool_calls":[{"id":")" + id +
            R"(","type":"function","function":{"name":"bash","arguments":"{\"command\":\"make test\"}"}}]})";
    body += R"(,{"role":"tool","tool_call_id":")" + id + R"(","content":"2 passed"})";
  }
  body += R"(],"tools":[{"type":"function","function":{"name":"bash","description":"Run a shell command",)";
  body += R"("parameters":{"type":"object","properties":{"command":{"type":"string"}},"required":["command"]}}},)";
  body += R"({"type":"function","function":{"name":"todo_read","description":"Read the todo list"}}],)";
  body += R"("tool_choice":"auto","stream":true,"stream_options":{"include_usage":true}})";
  return body;
}

std::string event(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

// What a model answers to step `done` of a two-round-trip turn: a tool call in deltas,
// then the final text; each with its usage chunk and [DONE].
std::vector<std::string> step_events(std::string_view who, int done) {
  std::vector<std::string> events;
  const std::string id = R"({"id":")" + std::string(who) + "\"";
  if (done < 2) {
    events.push_back(event(id + R"(,"object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_)" +
                           std::to_string(done) + R"(","type":"function","function":{"name":"bash","arguments":""}}]},"finish_reason":null}]})"));
    events.push_back(event(id + R"(,"object":"chat.completion.chunk","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"command\":\"make test\"}"}}]},"finish_reason":null}]})"));
    events.push_back(event(id + R"(,"object":"chat.completion.chunk","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"));
  } else {
    events.push_back(event(id + R"(,"object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant","content":"done by )" +
                           std::string(who) + R"("},"finish_reason":null}]})"));
    events.push_back(event(id + R"(,"object":"chat.completion.chunk","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"));
  }
  events.push_back(event(id + R"(,"object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":50,"completion_tokens":7,"total_tokens":57}})"));
  events.push_back("data: [DONE]\n\n");
  return events;
}

// How many times `text` stands in `haystack`.
std::size_t count_in(const std::string& haystack, std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) ++count;
  return count;
}

// Answers each step of a turn as a model would, its events flushed one by one.
testing::Handler model_answering(std::string who) {
  return [who](const RecordedRequest& request) {
    std::vector<Chunk> chunks;
    for (auto& text : step_events(who, static_cast<int>(count_in(request.body, R"("role":"tool")")))) chunks.emplace_back(std::move(text));
    return Responder::stream(200, std::move(chunks));
  };
}

std::string joined(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& e : events) out += e;
  return out;
}

constexpr std::string_view kAgentKeys =
    "routing:\n  local-answers: model\n  route-streams: true\n  stream-classifier: keywords\n"
    "compatibility:\n  mode: openai\n";

struct AgentTurnE2e : ::testing::Test {
  FakeServer upstream;
  FakeServer local_model;

  std::unique_ptr<Proxy> start(std::string llm_yaml = "", std::string extra = std::string(kAgentKeys)) {
    ProxyOptions options;
    options.upstream_url = upstream.url("/v1");
    options.llm_endpoint = local_model.url("/v1/chat/completions");
    options.extra_yaml = extra;
    options.llm_yaml = std::move(llm_yaml);
    auto proxy = std::make_unique<Proxy>(options);
    EXPECT_TRUE(proxy->ready()) << proxy->process().stderr_text();
    return proxy;
  }
  static RunResult step(const Proxy& proxy, std::string_view task, int done, const std::string& protocol) {
    return curl({protocol, "-N", "-H", "content-type: application/json", "-H", "authorization: Bearer sk-client",
                 "-d", agent_request(task, done), proxy.url("/v1/chat/completions")});
  }
  // Runs a whole turn (three requests) on each protocol; every step must get the events
  // of `who` for that step.
  static void run_turn(Proxy& proxy, std::string_view task, const std::string& who) {
    for (const auto& protocol : kProtocols) {
      for (int done = 0; done <= 2; ++done) {
        auto result = step(proxy, task, done, protocol);
        ASSERT_EQ(result.status, 0) << protocol << " " << result.err;
        EXPECT_EQ(result.out, joined(step_events(who, done))) << protocol << " step " << done;
      }
    }
  }
  // Lines of the proxy's log that contain `text`, after waiting for `expected` of them.
  static std::size_t count_lines(Proxy& proxy, std::string_view text, std::size_t expected) {
    for (int i = 0; i < 100; ++i) {
      if (count_in(proxy.process().stdout_text(), text) >= expected) break;
      std::this_thread::sleep_for(20ms);
    }
    return count_in(proxy.process().stdout_text(), text);
  }
};

TEST_F(AgentTurnE2e, RemoteTurnIsAnsweredByTheUpstreamOnEveryStep) {
  upstream.on("/v1/chat/completions", model_answering("upstream"));
  auto proxy = start();
  run_turn(*proxy, "explain how the request parser works", "upstream");
  EXPECT_TRUE(local_model.requests().empty());
  ASSERT_EQ(upstream.requests().size(), 6U);
  for (const auto& sent : upstream.requests()) {
    EXPECT_EQ(sent.header("authorization"), "Bearer sk-client");
    EXPECT_THAT(sent.body, HasSubstr(R"("model":"gpt-big")"));
    EXPECT_THAT(sent.body, HasSubstr(R"("stream_options":{"include_usage":true})"));
  }
  EXPECT_EQ(count_lines(*proxy, "Intent: EXPLORATION, Route: remote_only, Local: false", 6), 6U);
}

TEST_F(AgentTurnE2e, LocalTurnIsAnsweredByTheLocalModelOnEveryStep) {
  local_model.on("/v1/chat/completions", model_answering("local"));
  auto proxy = start("  answer-model: \"local-coder\"\n");
  run_turn(*proxy, "run the test suite and fix what fails", "local");
  EXPECT_TRUE(upstream.requests().empty());
  ASSERT_EQ(local_model.requests().size(), 6U);
  for (const auto& sent : local_model.requests()) {
    EXPECT_EQ(sent.header("authorization"), std::nullopt);
    EXPECT_THAT(sent.body, HasSubstr(R"({"model":"local-coder",)"));
    EXPECT_THAT(sent.body, HasSubstr(R"("tool_choice":"auto")"));
    EXPECT_THAT(sent.body, HasSubstr(R"("name":"todo_read")"));
  }
  EXPECT_EQ(count_lines(*proxy, "Intent: SHELL, Route: local_only, Local: true", 6), 6U);
}

TEST_F(AgentTurnE2e, LocalModelThatFailsMidTurnIsReplacedByTheUpstream) {
  struct Case {
    std::string name;
    Responder failure;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"crashed", Responder::whole(500, R"({"error":"boom"})"), "the local model answered with status 500"},
      {"loading", Responder::whole(503, R"({"error":{"message":"Loading model"}})"),
       "the local model answered with status 503"},
      {"hanging", Responder::stall(), "no answer from the local model within 1s"},
      {"head without events", Responder::stream(200, {Chunk(event("{}"), 0ms, "never")}),
       "no answer from the local model within 1s"},
  };
  upstream.on("/v1/chat/completions", model_answering("upstream"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer local;
    auto answered = std::make_shared<std::atomic<int>>(0);
    local.on("/v1/chat/completions", [&c, answered](const RecordedRequest& request) {
      if (answered->fetch_add(1) == 0) return model_answering("local")(request);
      return c.failure;
    });
    ProxyOptions options;
    options.upstream_url = upstream.url("/v1");
    options.llm_endpoint = local.url("/v1/chat/completions");
    options.llm_yaml = "  answer-timeout-secs: 1\n";
    options.extra_yaml = std::string(kAgentKeys);
    Proxy proxy(options);
    ASSERT_TRUE(proxy.ready()) << proxy.process().stderr_text();
    auto first = step(proxy, "run the tests", 0, "--http1.1");
    EXPECT_EQ(first.out, joined(step_events("local", 0)));
    for (const auto& protocol : kProtocols) {
      auto later = step(proxy, "run the tests", 1, protocol);
      EXPECT_EQ(later.out, joined(step_events("upstream", 1))) << protocol;
    }
    EXPECT_EQ(count_lines(proxy, "quorvane::server: Local answer failed, forwarding upstream: " + c.reason, 2),
              2U)
        << proxy.process().stdout_text();
  }
  // A refused local model (nobody listens on its port).
  ProxyOptions options;
  options.upstream_url = upstream.url("/v1");
  options.extra_yaml = std::string(kAgentKeys);
  Proxy proxy(options);
  ASSERT_TRUE(proxy.ready());
  EXPECT_EQ(step(proxy, "run the tests", 0, "--http2-prior-knowledge").out, joined(step_events("upstream", 0)));
  EXPECT_EQ(count_lines(proxy, "quorvane::server: Local answer failed, forwarding upstream: Upstream error: "
                               "Failed to call the local model: ", 1),
            1U);
}

TEST_F(AgentTurnE2e, SkipWindowKeepsAFailedLocalModelOutOfTheRestOfTheTurn) {
  local_model.on("/v1/chat/completions", Responder::whole(503, R"({"error":"Loading model"})"));
  upstream.on("/v1/chat/completions", model_answering("upstream"));
  auto proxy = start("  skip-after-failure-secs: 60\n");
  run_turn(*proxy, "run the tests", "upstream");
  EXPECT_EQ(local_model.requests().size(), 1U);
  EXPECT_EQ(upstream.requests().size(), 6U);
  EXPECT_EQ(count_lines(*proxy, "Local model failed; it is skipped for 60s", 1), 1U);
  EXPECT_EQ(count_lines(*proxy, "Local answer failed, forwarding upstream", 1), 1U);
}

TEST_F(AgentTurnE2e, ClientAbortCancelsTheLocalTransferAtOnce) {
  local_model.on("/v1/chat/completions",
                 Responder::stream(200, {Chunk(event(R"({"choices":[]})")), Chunk("data: [DONE]\n\n", 0ms, "never")}));
  auto proxy = start();
  std::size_t index = 0;
  for (const auto& protocol : kProtocols) {
    ProcessOptions options;
    options.binary = "/usr/bin/curl";
    options.args = {"-sS", "-N", protocol, "--max-time", "20", "-H", "content-type: application/json",
                    "-d", agent_request("run the tests", 0), proxy->url("/v1/chat/completions")};
    Process client(options);
    ASSERT_TRUE(client.wait_for_stdout("choices", 10s)) << protocol;
    client.kill();
    ++index;
    EXPECT_TRUE(local_model.wait_for_client_close(index, 10s)) << protocol;
  }
}

TEST_F(AgentTurnE2e, FixedLocalAnswersOfRoutedStreamsAreEventStreams) {
  auto proxy = start("", "routing:\n  route-streams: true\ncompatibility:\n  mode: openai\n");
  for (const auto& protocol : kProtocols) {
    auto result = step(*proxy, "run the tests", 0, protocol);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr(R"("delta":{"content":"Task handled locally by QUORVANE.","role":"assistant"})"));
    EXPECT_THAT(result.out, HasSubstr(R"("usage":{"completion_tokens":5,"prompt_tokens":10,"total_tokens":15})"));
    EXPECT_TRUE(result.out.ends_with("data: [DONE]\n\n")) << result.out;
  }
  EXPECT_TRUE(upstream.requests().empty());
  EXPECT_TRUE(local_model.requests().empty());
}

TEST_F(AgentTurnE2e, WithTheKeysAbsentStreamsPassStraightThrough) {
  upstream.on("/v1/chat/completions", model_answering("upstream"));
  auto proxy = start("", "compatibility:\n  mode: openai\n");
  run_turn(*proxy, "run the test suite and fix what fails", "upstream");
  EXPECT_TRUE(local_model.requests().empty());
  EXPECT_EQ(upstream.requests().size(), 6U);
  EXPECT_EQ(count_in(proxy->process().stdout_text(), "Intent:"), 0U);
  EXPECT_THAT(proxy->process().stdout_text(), Not(HasSubstr("Local answer")));
}

}  // namespace
}  // namespace quorvane::test

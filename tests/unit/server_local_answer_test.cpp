// The local route answered by the local model, routed streams, and the forward
// upstream when the local model cannot answer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "server/chat_handler.hpp"
#include "server_test_support.hpp"

namespace quorvane::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ChatFixture;
using testing::drain;
using testing::FakeUpstream;
using testing::header;
using testing::ScriptedAnswer;

// One step of an agent turn, as agents send it: streamed with include_usage, tools
// declared (one without parameters), the assistant's tool call with "content": null
// and the tool's result under the same latest user message.
std::string agent_step(std::string_view task, bool stream = true) {
  std::string body = R"({"model":"big-model","messages":[{"role":"system","content":"You are a coding agent."},)";
  body += R"({"role":"user","content":")" + std::string(task) + R"("},)";
  body += R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)";
  body += R"("function":{"name":"bash","arguments":"{\"command\":\"ls\"}"}}]},)";
  body += R"({"role":"tool","tool_call_id":"call_1","content":"a.txt"}],)";
  body += R"("tools":[{"type":"function","function":{"name":"bash","description":"Run a command",)";
  body += R"("parameters":{"type":"object","properties":{"command":{"type":"string"}},"required":["command"]}}},)";
  body += R"({"type":"function","function":{"name":"list_todos"}}],"tool_choice":"auto")";
  if (stream) body += R"(,"stream":true,"stream_options":{"include_usage":true})";
  body += "}";
  return body;
}

const std::string kLocalEvents[] = {
    R"(data: {"choices":[{"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"c2","type":"function","function":{"name":"bash","arguments":""}}]}}]})"
    "\n\n",
    R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"command\":\"make test\"}"}}]}}]})"
    "\n\n",
    R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"
    "\n\n",
    R"(data: {"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}})"
    "\n\n",
    "data: [DONE]\n\n"};

ScriptedAnswer local_stream() {
  ScriptedAnswer answer{std::nullopt, 200, {{"content-type", "text/event-stream"}}, {}};
  for (const auto& event : kLocalEvents) answer.pieces.emplace_back(event);
  return answer;
}

std::string joined_events() {
  std::string out;
  for (const auto& event : kLocalEvents) out += event + "|";
  return out;
}

bool logged(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::vector<std::string> server_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.find(" quorvane::server: ") != std::string::npos) out.push_back(line);
  }
  return out;
}

std::size_t count_prefixed(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// openai mode, local answers by the model, streams routed with the keyword classifier.
struct LocalAnswers : ChatFixture {
  std::shared_ptr<FakeUpstream> local = std::make_shared<FakeUpstream>();

  void SetUp() override {
    ChatFixture::SetUp();
    state->config.compatibility.mode = "openai";
    state->config.routing.local_answers = "model";
    state->config.routing.route_streams = true;
    state->config.llm.endpoint = "http://local.test/v1/chat/completions";
    state->config.llm.answer_model = "local-answerer";
    state->answer_client = local;
  }
  void skip_after_failure(std::chrono::seconds window) {
    state->config.llm.skip_after_failure_secs = static_cast<std::uint64_t>(window.count());
    state->model_health = std::make_shared<llm::ModelHealth>(window);
  }
  http::Response post_with_key(std::string body) {
    return post(std::move(body), {{"content-type", "application/json"}, {"authorization", "Bearer sk-client"}});
  }
};

TEST_F(LocalAnswers, StreamedShellStepIsAnsweredByTheLocalModelEventByEvent) {
  log::Capture capture("info");
  local->push(local_stream());
  auto response = post_with_key(agent_step("run the tests in src"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(header(response, "content-type"), "text/event-stream");
  http::Chunk::Kind last = http::Chunk::Kind::Data;
  EXPECT_EQ(drain(response, &last), joined_events());
  EXPECT_EQ(last, http::Chunk::Kind::End);
  EXPECT_TRUE(upstream->requests().empty());
  auto sent = local->requests();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].url, "http://local.test/v1/chat/completions");
  EXPECT_TRUE(sent[0].headers.empty()) << "the client's authorization never goes to the local model";
  EXPECT_THAT(sent[0].body, StartsWith(R"({"model":"local-answerer","messages":[)"));
  for (std::string_view member : {R"("tool_choice":"auto")", R"("stream_options":{"include_usage":true})",
                                  R"("name":"list_todos")", R"("tool_call_id":"call_1")", R"("stream":true)"}) {
    EXPECT_THAT(sent[0].body, HasSubstr(member));
  }
  EXPECT_TRUE(logged(capture.lines(), "INFO quorvane::server: Intent: SHELL, Route: local_only, Local: true"));
}

TEST_F(LocalAnswers, WholeAnswerComesBackWithItsStatusAndBody) {
  local->push(ScriptedAnswer{std::nullopt, 400, {{"content-type", "application/json"}}, {R"({"error":)", R"("no"})"}});
  auto response = post_with_key(agent_step("list the files", false));
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(header(response, "content-type"), "application/json");
  EXPECT_EQ(std::get<std::string>(response.body), R"({"error":"no"})");
  EXPECT_TRUE(upstream->requests().empty());
  EXPECT_THAT(local->requests().at(0).body, Not(HasSubstr(R"("stream")")));
}

TEST_F(LocalAnswers, LocalModelThatCannotAnswerIsForwardedUpstreamWithOneWarnLine) {
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    bool stream;
    std::string reason;
  };
  const HttpError refused{HttpError::Kind::Connect, "connection refused"};
  const HttpError cut{HttpError::Kind::Body, "cut"};
  std::vector<Case> cases;
  cases.push_back({"refused", ScriptedAnswer{refused, 0, {}, {}}, true,
                   "Upstream error: Failed to call the local model: connection refused"});
  cases.push_back({"loading", ScriptedAnswer{std::nullopt, 503, {}, {R"({"error":"Loading model"})"}}, true,
                   "the local model answered with status 503"});
  cases.push_back({"no such model", ScriptedAnswer{std::nullopt, 404, {}, {}}, false,
                   "the local model answered with status 404"});
  cases.push_back({"crashed", ScriptedAnswer{std::nullopt, 500, {}, {}}, false,
                   "the local model answered with status 500"});
  cases.push_back({"stream broke before its first event", ScriptedAnswer{std::nullopt, 200, {}, {std::unexpected(cut)}},
                   true, "The local model's stream broke: cut"});
  cases.push_back({"whole body broke", ScriptedAnswer{std::nullopt, 200, {}, {"{", std::unexpected(cut)}}, false,
                   "Failed to read the local model's answer: cut"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture("warn");
    local->push(std::move(c.answer));
    upstream->push(ScriptedAnswer{std::nullopt, 200, {{"x-request-id", "up-1"}}, {"data: up\n\n"}});
    auto response = post_with_key(agent_step("run the tests", c.stream));
    EXPECT_EQ(response.status, 200);
    if (c.stream) {
      EXPECT_EQ(drain(response), "data: up\n\n|");
    } else {
      EXPECT_EQ(std::get<std::string>(response.body), "data: up\n\n");
      EXPECT_EQ(header(response, "x-quorvane-request-id"), "up-1");
    }
    EXPECT_THAT(server_lines(capture.lines()),
                ElementsAre("WARN quorvane::server: Local answer failed, forwarding upstream: " + c.reason));
  }
  const auto forwarded = upstream->requests();
  ASSERT_EQ(forwarded.size(), cases.size());
  for (const auto& sent : forwarded) {
    EXPECT_THAT(sent.body, StartsWith(R"({"model":"big-model",)"));
    EXPECT_THAT(sent.headers, ElementsAre(client::Header{"authorization", "Bearer sk-client"}));
  }
}

TEST_F(LocalAnswers, StreamThatBreaksAfterItsFirstEventIsAbortedNotForwarded) {
  local->push(ScriptedAnswer{std::nullopt, 200, {}, {"data: a\n\n", std::unexpected(HttpError{HttpError::Kind::Timeout, "late"})}});
  auto response = post_with_key(agent_step("run the tests"));
  http::Chunk::Kind last = http::Chunk::Kind::Data;
  EXPECT_EQ(drain(response, &last), "data: a\n\n|");
  EXPECT_EQ(last, http::Chunk::Kind::Abort);
  EXPECT_TRUE(upstream->requests().empty());
}

TEST_F(LocalAnswers, ZeroAnswerLimitForwardsAtOnceWithoutCallingTheModel) {
  state->config.llm.answer_timeout_secs = 0;
  upstream->push(ScriptedAnswer{std::nullopt, 200, {}, {"data: up\n\n"}});
  auto response = post_with_key(agent_step("run the tests"));
  EXPECT_EQ(drain(response), "data: up\n\n|");
  EXPECT_TRUE(local->requests().empty());
}

TEST_F(LocalAnswers, SkipWindowSendsLocalRequestsStraightUpstreamAndWarnsOnceWhenItOpens) {
  skip_after_failure(std::chrono::seconds(60));
  log::Capture capture("warn");
  local->push(ScriptedAnswer{std::nullopt, 503, {}, {}});
  for (int step = 0; step < 3; ++step) {
    upstream->push(ScriptedAnswer{std::nullopt, 200, {}, {"data: up\n\n"}});
    EXPECT_EQ(drain(post_with_key(agent_step("run the tests"))), "data: up\n\n|");
  }
  EXPECT_EQ(local->requests().size(), 1U);
  EXPECT_EQ(upstream->requests().size(), 3U);
  EXPECT_THAT(capture.lines(),
              ElementsAre("WARN quorvane::server: Local model failed; it is skipped for 60s: the local model answered "
                          "with status 503",
                          "WARN quorvane::server: Local answer failed, forwarding upstream: the local model answered "
                          "with status 503"));
}

TEST_F(LocalAnswers, SuccessClosesAHalfOpenWindow) {
  std::chrono::steady_clock::time_point now{};
  state->model_health = std::make_shared<llm::ModelHealth>(std::chrono::seconds(10), [&now] { return now; });
  local->push(ScriptedAnswer{std::nullopt, 500, {}, {}});
  upstream->push(ScriptedAnswer{std::nullopt, 200, {}, {"data: up\n\n"}});
  drain(post_with_key(agent_step("run the tests")));
  now += std::chrono::seconds(11);
  local->push(local_stream());
  EXPECT_EQ(drain(post_with_key(agent_step("run the tests"))), joined_events());
  EXPECT_EQ(state->model_health->state(), llm::ModelHealth::State::Closed);
}

TEST_F(LocalAnswers, RemoteRoutesOfRoutedStreamsGoUpstreamWithTheirEvents) {
  log::Capture capture("info");
  upstream->push(ScriptedAnswer{std::nullopt, 200, {{"x-request-id", "r-9"}}, {"data: a\n\n", "data: [DONE]\n\n"}});
  auto response = post_with_key(agent_step("explain how the router works"));
  EXPECT_EQ(drain(response), "data: a\n\n|data: [DONE]\n\n|");
  EXPECT_EQ(header(response, "x-quorvane-request-id"), "r-9");
  EXPECT_TRUE(local->requests().empty());
  EXPECT_TRUE(logged(capture.lines(), "INFO quorvane::server: Intent: EXPLORATION, Route: remote_only, Local: false"));
}

TEST_F(LocalAnswers, StreamsAskTheModelClassifierOnlyWhenConfigured) {
  // The classifier's model is a closed port: with "model" the stream still gets routed
  // (by the keyword fallback); with "keywords" the model is never asked.
  for (std::string_view choice : {"keywords", "model"}) {
    SCOPED_TRACE(choice);
    state->config.routing.stream_classifier = std::string(choice);
    log::Capture capture("warn");
    local->push(local_stream());
    EXPECT_EQ(drain(post_with_key(agent_step("run the tests"))), joined_events());
    const bool asked = count_prefixed(capture.lines(), "WARN quorvane::pipeline") > 0;
    EXPECT_EQ(asked, choice == "model");
  }
}

TEST_F(ChatFixture, FixedAnswerOfARoutedStreamIsAnEventStream) {
  state->config.routing.route_streams = true;
  state->config.compatibility.mode = "openai";
  for (const bool usage : {false, true}) {
    std::string body = R"({"model":"m","messages":[{"role":"user","content":"ls -la"}],"stream":true)";
    if (usage) body += R"(,"stream_options":{"include_usage":true})";
    auto response = post(body + "}");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(header(response, "content-type"), "text/event-stream");
    EXPECT_EQ(header(response, "cache-control"), "no-cache");
    const auto& events = std::get<std::string>(response.body);
    const auto created_at = events.find(R"("created":)");
    ASSERT_NE(created_at, std::string::npos);
    const std::string created = events.substr(created_at, events.find(',', created_at) - created_at);
    std::string expected =
        R"(data: {"choices":[{"delta":{"content":"Task handled locally by QUORVANE.","role":"assistant"},)"
        R"("finish_reason":null,"index":0}],)" + created +
        R"(,"id":"quorvane-local","model":"qwen2-vl-7b-instruct-q4_k_m","object":"chat.completion.chunk"})"
        "\n\n"
        R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}],)" + created +
        R"(,"id":"quorvane-local","model":"qwen2-vl-7b-instruct-q4_k_m","object":"chat.completion.chunk"})"
        "\n\n";
    if (usage) {
      expected += R"(data: {"choices":[],)" + created +
                  R"(,"id":"quorvane-local","model":"qwen2-vl-7b-instruct-q4_k_m","object":"chat.completion.chunk",)"
                  R"("usage":{"completion_tokens":5,"prompt_tokens":10,"total_tokens":15}})"
                  "\n\n";
    }
    EXPECT_EQ(events, expected + "data: [DONE]\n\n");
  }
  EXPECT_TRUE(upstream->requests().empty());
}

TEST_F(ChatFixture, WithTheNewKeysAbsentAStreamIsNotRoutedAndALocalRouteIsFixed) {
  log::Capture capture("info");
  upstream->push(ScriptedAnswer{std::nullopt, 200, {}, {"data: a\n\n"}});
  auto streamed = post(R"({"model":"m","messages":[{"role":"user","content":"run ls"}],"stream":true})");
  EXPECT_EQ(drain(streamed), "data: a\n\n|");
  ASSERT_EQ(upstream->requests().size(), 1U);
  EXPECT_EQ(upstream->requests()[0].body, R"({"model":"m","messages":[{"role":"user","content":"run ls"}],"stream":true})");
  EXPECT_EQ(count_prefixed(capture.lines(), "INFO quorvane::server: Intent:"), 0U);
  auto whole = post(R"({"model":"m","messages":[{"role":"user","content":"run ls"}]})");
  EXPECT_THAT(std::get<std::string>(whole.body), HasSubstr(R"("content":"Task handled locally by QUORVANE.")"));
  EXPECT_EQ(upstream->requests().size(), 1U);
  EXPECT_EQ(state->answer_client, nullptr);
}

}  // namespace
}  // namespace quorvane::server

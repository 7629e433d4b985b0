// The secret guard end to end: the real binary between curl and a fake upstream, on
// HTTP/1.1 and h2c, streamed and not.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy_fixture.hpp"

namespace quorvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeServer;
using testing::Responder;

constexpr std::string_view kToken = "ghp_xEEsAoCaA2QTqpOoast0vQj8VMtbYo9Mqb5j";

// A remote-routed question holding a token; the local model is down, so the keyword
// classifier routes it (architecture questions go upstream).
std::string request_body(bool stream) {
  return R"({"model":"m","messages":[{"role":"user","content":"explain the architecture; token )" +
         std::string(kToken) + R"("}])" + (stream ? R"(,"stream":true})" : "}");
}

struct GuardE2e : ::testing::Test {
  FakeServer upstream;

  std::unique_ptr<Proxy> start(std::string guard_yaml) {
    upstream.on("/v1/chat/completions", Responder::whole(200, R"({"ok":true})"));
    ProxyOptions options;
    options.upstream_url = upstream.url("/v1");
    options.extra_yaml = std::move(guard_yaml);
    auto proxy = std::make_unique<Proxy>(options);
    EXPECT_TRUE(proxy->ready()) << proxy->process().stderr_text();
    return proxy;
  }
  static RunResult chat(const Proxy& proxy, std::string body, const std::string& protocol) {
    return curl({protocol, "-w", "\n%{http_code} %{content_type}", "-H", "content-type: application/json", "-d",
                 std::move(body), proxy.url("/v1/chat/completions")});
  }
};

TEST_F(GuardE2e, RedactsOnBothProtocolsStreamedAndNot) {
  auto proxy = start("guard:\n  secrets: redact\n");
  for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    for (const bool stream : {false, true}) {
      const auto result = chat(*proxy, request_body(stream), protocol);
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_THAT(result.out, HasSubstr("\n200 ")) << protocol << stream;
    }
  }
  const auto sent = upstream.requests();
  ASSERT_EQ(sent.size(), 4U);
  for (const auto& request : sent) {
    EXPECT_THAT(request.body, HasSubstr("token [REDACTED:github-token]"));
    EXPECT_THAT(request.body, Not(HasSubstr("xEEsAo")));
  }
  ASSERT_TRUE(proxy->process().wait_for_stdout("Redacted 1 secrets (github-token)", 10s));
  EXPECT_THAT(proxy->process().stdout_text() + proxy->process().stderr_text(), Not(HasSubstr("xEEsAo")));
}

TEST_F(GuardE2e, BlocksOnBothProtocolsStreamedAndNot) {
  auto proxy = start("guard:\n  secrets: block\n");
  for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    for (const bool stream : {false, true}) {
      const auto result = chat(*proxy, request_body(stream), protocol);
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out,
                "Request not forwarded: it contains secrets (github-token)\n403 text/plain; charset=utf-8")
          << protocol << stream;
    }
  }
  EXPECT_TRUE(upstream.requests().empty());
  EXPECT_THAT(curl({proxy->url("/stats")}).out, HasSubstr(R"("requests_processed":4)"));
}

TEST_F(GuardE2e, OffForwardsTheSameBytesAsNoGuardSection) {
  std::vector<std::string> bodies;
  for (const std::string yaml : {"", "guard:\n  secrets: off\n  extra-patterns: [{id: mine, regex: 'myco_[a-z]{8}'}]\n"}) {
    auto proxy = start(yaml);
    for (const bool stream : {false, true}) {
      ASSERT_EQ(chat(*proxy, request_body(stream), "--http1.1").status, 0);
    }
  }
  const auto sent = upstream.requests();
  ASSERT_EQ(sent.size(), 4U);
  EXPECT_EQ(sent[0].body, sent[2].body);
  EXPECT_EQ(sent[1].body, sent[3].body);
  EXPECT_THAT(sent[2].body, HasSubstr(kToken));
}

// openai mode: the user's question, then an assistant tool call whose arguments hold
// the token (the "g" spelled \\u0067 inside the arguments' own JSON).
std::string tool_call_body(bool stream, std::string_view token = R"(\\u0067hp_xEEsAoCaA2QTqpOoast0vQj8VMtbYo9Mqb5j)") {
  return R"({"model":"m","messages":[{"role":"user","content":"explain the architecture"},)"
         R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
         R"("function":{"name":"run","arguments":"{\"env\":\")" + std::string(token) + R"(\"}"}}]},)"
         R"({"role":"tool","content":"done","tool_call_id":"c1"}])" + (stream ? R"(,"stream":true})" : "}");
}

std::string embeddings_body() { return R"({"input":["a",")" + std::string(kToken) + R"("],"model":"e"})"; }

constexpr std::string_view kOpenAi = "compatibility:\n  mode: openai\n";

TEST_F(GuardE2e, OpenAiModeRedactsToolCallsAndPassThroughBodiesOnBothProtocols) {
  upstream.on("/v1/embeddings", Responder::whole(200, "{}"));
  auto proxy = start(std::string(kOpenAi) + "guard:\n  secrets: redact\n");
  for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    for (const bool stream : {false, true}) {
      const auto result = chat(*proxy, tool_call_body(stream), protocol);
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_THAT(result.out, HasSubstr("\n200 ")) << protocol << stream;
    }
    const auto result = curl({protocol, "-w", "\n%{http_code}", "-H", "content-type: application/json", "-d",
                              embeddings_body(), proxy->url("/v1/embeddings")});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "{}\n200") << protocol;
  }
  const auto sent = upstream.requests();
  ASSERT_EQ(sent.size(), 6U);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const bool stream = i % 3 == 1;
    EXPECT_EQ(sent[i].body, i % 3 == 2 ? R"({"input":["a","[REDACTED:github-token]"],"model":"e"})"
                                       : tool_call_body(stream, "[REDACTED:github-token]"))
        << i;
  }
  ASSERT_TRUE(proxy->process().wait_for_stdout("Redacted 1 secrets (github-token)", 10s));
  EXPECT_THAT(proxy->process().stdout_text() + proxy->process().stderr_text(), Not(HasSubstr("xEEsAo")));
}

TEST_F(GuardE2e, OpenAiModeBlocksWithTheErrorObjectOnBothProtocols) {
  upstream.on("/v1/responses", Responder::whole(200, "{}"));
  auto proxy = start(std::string(kOpenAi) + "guard:\n  secrets: block\n");
  const std::string refusal =
      R"j({"error":{"message":"Request not forwarded: it contains secrets (github-token)",)j"
      R"j("type":"invalid_request_error","param":null,"code":"secrets_detected"}})j"
      "\n403 application/json";
  for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    for (const bool stream : {false, true}) {
      const auto result = chat(*proxy, tool_call_body(stream), protocol);
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, refusal) << protocol << stream;
    }
    const auto result = curl({protocol, "-w", "\n%{http_code} %{content_type}", "-H",
                              "content-type: application/json", "-d", embeddings_body(), proxy->url("/v1/responses")});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, refusal) << protocol;
  }
  EXPECT_TRUE(upstream.requests().empty());
  EXPECT_THAT(curl({proxy->url("/stats")}).out, HasSubstr(R"("requests_processed":4)"));
}

TEST_F(GuardE2e, OpenAiModeOffForwardsTheSameBytesAsNoGuardSection) {
  upstream.on("/v1/embeddings", Responder::whole(200, "{}"));
  for (const std::string guard : {"", "guard:\n  secrets: off\n"}) {
    auto proxy = start(std::string(kOpenAi) + guard);
    for (const bool stream : {false, true}) ASSERT_EQ(chat(*proxy, tool_call_body(stream), "--http1.1").status, 0);
    ASSERT_EQ(curl({"-H", "content-type: application/json", "-d", embeddings_body(), proxy->url("/v1/embeddings")})
                  .status,
              0);
  }
  const auto sent = upstream.requests();
  ASSERT_EQ(sent.size(), 6U);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(sent[i].body, sent[i + 3].body) << i;
  EXPECT_EQ(sent[1].body, tool_call_body(true));
  EXPECT_EQ(sent[2].body, embeddings_body());
}

TEST_F(GuardE2e, InvalidGuardSectionStopsStartUp) {
  struct Case {
    std::string yaml, message;
  };
  const std::vector<Case> cases{
      {"guard:\n  secrets: warn\n", "guard.secrets must be off, redact or block"},
      {"guard:\n  secrets: redact\n  rules: [jwt, nope]\n", "guard.rules: unknown rule id `nope`"},
      {"guard:\n  extra-patterns: [{id: bad, regex: 'a(b'}]\n",
       "guard: `bad` does not compile: Missing close parenthesis for group started at index 1."},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto config = dir.write_file("quorvane.yaml", "server:\n  bind: \"127.0.0.1:" +
                                                            std::to_string(free_tcp_port()) + "\"\n" + c.yaml);
    ProcessOptions options;
    options.binary = QUORVANE_BINARY;
    options.args = {"-c", config.string()};
    options.cwd = dir.path();
    options.set_env = {{"XDG_CONFIG_HOME", dir.path().string()}};
    const auto result = run_process(std::move(options), 20s);
    EXPECT_EQ(result.status, 1) << c.yaml;
    EXPECT_EQ(result.out, "") << c.yaml;
    EXPECT_EQ(result.err, "Error: Validation(\"" + c.message + "\")\n") << c.yaml;
  }
}

}  // namespace
}  // namespace quorvane::test

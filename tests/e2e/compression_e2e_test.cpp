// The content strategy of compression end to end: an agent's turn (a user message of
// several text parts, a tool call with "content": null, a long tool result, tools one
// of which has no parameters) through the real binary in openai mode; the fake
// upstream sees the pasted material shortened and every sentence the user wrote as
// it was.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy_fixture.hpp"
#include "support/completion.hpp"

namespace quorvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeServer;
using testing::json_string;
using testing::Responder;

std::string skills_catalogue() {
  std::string text = "# Available skills\n";
  for (int i = 0; i < 40; ++i) {
    text += "- name: skill-" + std::to_string(i) + "\n  when to use: tasks about area " + std::to_string(i) + ".\n";
  }
  return text;
}

std::string find_output() {
  std::string text;
  for (int i = 0; i < 80; ++i) text += "./src/module_" + std::to_string(i) + "/handler.py\n";
  return text;
}

constexpr std::string_view kTask = "Task: explain the architecture of the handlers and where config is read.";

std::string agent_turn() {
  return R"({"model":"m","parallel_tool_calls":false,)"
         R"("tools":[{"type":"function","function":{"name":"find"}},)"
         R"({"type":"function","function":{"name":"read","parameters":{"type":"object"}}}],)"
         R"("messages":[{"role":"system","content":"You are a coding agent."},)"
         R"({"role":"user","content":[{"type":"text","text":)" + json_string(skills_catalogue()) +
         R"(},{"type":"text","text":)" + json_string(kTask) + R"(}]},)"
         R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
         R"("function":{"name":"find","arguments":"{}"}}]},)"
         R"({"role":"tool","tool_call_id":"c1","content":)" + json_string(find_output()) + "}]}";
}

TEST(CompressionE2e, AgentTurnKeepsTheTaskAndShortensTheToolResult) {
  FakeServer upstream;
  upstream.on("/v1/chat/completions", Responder::whole(200, R"({"ok":true})"));
  ProxyOptions options;
  options.upstream_url = upstream.url("/v1");
  options.extra_yaml =
      "compatibility:\n  mode: openai\ntext-compression:\n  strategy: content\n  roles: [user, tool]\n";
  Proxy proxy(options);
  ASSERT_TRUE(proxy.ready()) << proxy.process().stderr_text();
  for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    const auto result = curl({protocol, "-w", "\n%{http_code}", "-H", "content-type: application/json", "-d",
                              agent_turn(), proxy.url("/v1/chat/completions")});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("\n200")) << protocol;
  }
  const auto sent = upstream.requests();
  ASSERT_EQ(sent.size(), 2U);
  for (const auto& request : sent) {
    EXPECT_THAT(request.body, HasSubstr(json_string(kTask)));
    EXPECT_THAT(request.body, HasSubstr(json_string(skills_catalogue())));
    EXPECT_THAT(request.body, HasSubstr(R"(./src/module_19/handler.py\n[… 60 more entries …]\n")"));
    EXPECT_THAT(request.body, Not(HasSubstr("module_20/")));
    EXPECT_THAT(request.body, HasSubstr(R"("parallel_tool_calls":false)"));
    EXPECT_THAT(request.body, HasSubstr(R"("content":null)"));
    EXPECT_THAT(request.body, HasSubstr(R"("tool_call_id":"c1")"));
  }
}

}  // namespace
}  // namespace quorvane::test

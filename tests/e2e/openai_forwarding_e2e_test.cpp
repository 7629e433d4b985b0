// openai mode through the real binary: what no stage changed reaches the upstream API
// byte for byte as the agent sent it (tool schemas in their property order, messages
// with their members, numbers and escapes), streamed or not, on HTTP/1.1 and HTTP/2;
// strict mode still sends the records as it always did.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy_fixture.hpp"
#include "support/completion.hpp"

namespace quorvane::test {
namespace {

using testing::FakeServer;
using testing::Responder;

// Each test calls start() to run the proxy in one compatibility mode before a fake upstream, then
// posts JSON bodies through forwarded(), once for each curl protocol flag. The body recorded by
// the fake server is compared as text, not as parsed JSON, so a moved member or a rewritten number
// fails the test. start() has to come first, since forwarded() uses the proxy it creates.
const std::vector<std::string> kProtocols{"--http1.1", "--http2-prior-knowledge"};

constexpr std::string_view kCompletion =
    R"({"id":"up-1","object":"chat.completion","created":1,"model":"gpt-test","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";

const std::string kTools =
    R"([{"type":"function","function":{"name":"edit","description":"Edit a file","parameters":{"type":"object",)"
    R"("properties":{"file_path":{"type":"string"},"old_string":{"type":"string"},"new_string":{"type":"string"},)"
    R"("replace_all":{"type":"boolean","default":false}},"required":["file_path","old_string","new_string"]}}},)"
    R"({"type":"function","function":{"name":"grep","parameters":{"properties":{"limit":{"type":"integer",)"
    R"("minimum":1.0,"maximum":1e2,"default":-0},"pattern":{"description":"caf\u00e9 \/ regex","type":"string"}},)"
    R"("type":"object"}}},{"type":"function","function":{"name":"todo_list"}}])";

// A tool round trip with the same kind of traps: null content beside tool_calls, an extra
// cache_control member, arguments that are JSON inside a string, and a tool message whose role is
// not its first member.
const std::string kTurn =
    R"([{"role":"system","content":"You are a coding agent. Use the tools."},)"
    R"({"role":"user","content":[{"type":"text","text":"rename foo to bar in a.c","cache_control":{"type":"ephemeral"}}]},)"
    R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"edit",)"
    R"("arguments":"{\"file_path\":\"a.c\",\"old_string\":\"foo\",\"new_string\":\"bar\"}"}}]},)"
    R"({"tool_call_id":"call_1","role":"tool","content":"Edited a.c \u2714"}])";

// The proxy is declared after the upstream, so it is destroyed first and the server it points to
// outlives it.
struct OpenAiForwarding : ::testing::Test {
  FakeServer upstream;
  std::unique_ptr<Proxy> proxy;

  void start(std::string_view mode) {
    upstream.on("/v1/chat/completions", [](const testing::RecordedRequest& request) {
      // This matches exact text, so a test body must write the member without a space. A
      // "stream":false or absent member gets the whole answer.
      if (request.body.find(R"("stream":true)") == std::string::npos) {
        return Responder::whole(200, std::string(kCompletion));
      }
      return Responder::stream(200, {{"data: {\"choices\":[]}\n\n"}, {"data: [DONE]\n\n"}});
    });
    ProxyOptions options;
    options.upstream_url = upstream.url("/v1");
    options.extra_yaml = "compatibility:\n  mode: " + std::string(mode) + "\n";
    proxy = std::make_unique<Proxy>(std::move(options));
    ASSERT_TRUE(proxy->ready()) << proxy->process().stdout_text() << proxy->process().stderr_text();
  }

  // Sends the body, returns what the upstream API received.
  std::string forwarded(const std::string& protocol, const std::string& body) {
    // Requests pile up over a test, so the count is taken before sending. Waiting for one more
    // makes back() the request just sent, provided calls run one at a time.
    const std::size_t before = upstream.requests().size();
    auto result = curl({protocol, "-H", "content-type: application/json", "-H", "authorization: Bearer sk-1", "-d",
                        body, proxy->url("/v1/chat/completions")});
    EXPECT_EQ(result.status, 0) << result.err;
    // The marker text can equal no expected body, so the caller's comparison fails and shows what
    // the proxy answered instead.
    if (!upstream.wait_for_requests(before + 1, 5s)) return "<nothing forwarded> " + result.out;
    return upstream.requests().back().body;
  }
};

TEST_F(OpenAiForwarding, AnAgentsRequestsReachTheUpstreamAsSent) {
  start("openai");
  // Each body is both what is sent and what is expected; the first string only names the case in a
  // failure message.
  const std::vector<std::pair<std::string, std::string>> requests{
      {"streamed step with usage",
       R"({"model":"gpt-test","messages":)" + kTurn + R"(,"stream":true,"tools":)" + kTools +
           R"(,"stream_options":{"include_usage":true},"parallel_tool_calls":false})"},
      {"side request that must call a tool",
       R"({"model":"gpt-test","messages":[{"role":"user","content":"Is the rename finished? Answer with a tool."}],)"
       R"("temperature":0.0,"tools":)" + kTools + R"(,"tool_choice":"required"})"},
      {"title request",
       R"({"model":"gpt-test","messages":[{"role":"system","content":"Write a title of at most five words."},)"
       R"({"role":"user","content":"rename foo to bar in a.c"}],"temperature":1e0,"max_tokens":20,"stream":false})"},
  };
  for (const auto& protocol : kProtocols) {
    for (const auto& [name, body] : requests) EXPECT_EQ(forwarded(protocol, body), body) << protocol << ": " << name;
  }
}

TEST_F(OpenAiForwarding, StrictModeStillSendsTheRecordsAsBefore) {
  start("strict");
  const std::string body =
      R"({"model":"gpt-test","messages":[{"content":"caf\u00e9 \/ x","role":"user"}],"temperature":1e0,)"
      R"("tools":[{"type":"function","function":{"name":"edit","description":"d","parameters":{"type":"object",)"
      R"("properties":{"file_path":{"type":"string"},"old_string":{"type":"string"}}}}}]})";
  const std::string sent =
      R"({"model":"gpt-test","messages":[{"role":"user","content":"café / x"}],"temperature":1.0,)"
      R"("tools":[{"type":"function","function":{"name":"edit","description":"d","parameters":{"properties":)"
      R"({"file_path":{"type":"string"},"old_string":{"type":"string"}},"type":"object"}}}]})";
  for (const auto& protocol : kProtocols) EXPECT_EQ(forwarded(protocol, body), sent) << protocol;
}

}  // namespace
}  // namespace quorvane::test

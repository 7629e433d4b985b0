// Faults end to end: answers over the size caps from the upstream and the local
// model, and clients that stall or idle past the connection deadlines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy_fixture.hpp"

namespace quorvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeServer;
using testing::Responder;

constexpr std::string_view kCompletion =
    R"({"id":"up-1","object":"chat.completion","created":1,"model":"gpt-test","choices":[{"index":0,"message":{"role":"assistant","content":"from upstream"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";
constexpr std::string_view kExplain = R"({"model":"m","messages":[{"role":"user","content":"explain this"}]})";

struct FaultE2e : ::testing::Test {
  FakeServer upstream;
  FakeServer local_model;

  std::unique_ptr<Proxy> start(ProxyOptions options = {}) {
    options.upstream_url = upstream.url("/v1");
    options.llm_endpoint = local_model.url("/v1/chat/completions");
    auto proxy = std::make_unique<Proxy>(options);
    EXPECT_TRUE(proxy->ready()) << proxy->process().stderr_text();
    return proxy;
  }
  static RunResult chat(const Proxy& proxy) {
    return curl({"-H", "content-type: application/json", "-d", std::string(kExplain), "-w", "\n%{http_code}",
                 proxy.url("/v1/chat/completions")});
  }
};

TEST_F(FaultE2e, UpstreamAnswerOverTheCapIs502AndItsConnectionIsClosedThere) {
  local_model.on("/v1/chat/completions", Responder::whole(500, "overloaded"));
  // A byte over 64 MiB, then nothing: reading to the end would wait for the time limit.
  upstream.on("/v1/chat/completions",
              Responder::stall_mid_body(std::string((64U << 20) + 1, 'u'), std::size_t{128} << 20));
  auto proxy = start();
  const auto result = chat(*proxy);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, StartsWith(R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: )"
                                     R"(Failed to read upstream response: Response body exceeds 67108864 bytes")"));
  EXPECT_TRUE(result.out.ends_with("\n502")) << result.out.substr(0, 200);
  ASSERT_TRUE(upstream.wait_for_requests(1, 5s));
  EXPECT_TRUE(upstream.wait_for_client_close(upstream.requests()[0].connection, 5s));
}

TEST_F(FaultE2e, LocalModelAnswerOverOneMibFallsBackToTheKeywordClassifier) {
  local_model.on("/v1/chat/completions",
                 Responder::stall_mid_body(std::string((1U << 20) + 1, 'l'), std::size_t{8} << 20));
  upstream.on("/v1/chat/completions", Responder::whole(200, std::string(kCompletion)));
  auto proxy = start();
  const auto result = chat(*proxy);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, std::string(kCompletion) + "\n200");
  EXPECT_TRUE(proxy->process().wait_for_stdout(
      "LLM classification failed: LLM inference error: Response body exceeds 1048576 bytes, "
      "falling back to fast classifier",
      5s))
      << proxy->process().stdout_text();
  ASSERT_TRUE(local_model.wait_for_requests(1, 5s));
  EXPECT_TRUE(local_model.wait_for_client_close(local_model.requests()[0].connection, 5s));
}

// A shell client on its own connection: sends `bytes` (printf format), then reads
// until the proxy closes (prints "closed") or 10 s pass (prints "open").
ProcessOptions stalled_client(std::uint16_t port, const std::string& bytes) {
  ProcessOptions options;
  options.binary = "/bin/bash";
  options.args = {"-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "; printf '" + bytes +
                            "' >&3; if timeout 10 cat <&3 >/dev/null; then echo closed; else echo open; fi"};
  return options;
}

TEST_F(FaultE2e, SlowHeaderAndIdleClientsAreClosedAtTheirDeadlinesWhileOthersAreServed) {
  ProxyOptions options;
  options.server_yaml = "  header-timeout-secs: 1\n  idle-timeout-secs: 1\n  send-timeout-secs: 1\n";
  auto proxy = start(options);
  const std::vector<std::pair<std::string, std::string>> cases{
      {"silent", ""},
      {"half a head", "GET /health HTTP/1.1\\r\\nHo"},
      {"kept alive after an answer", "GET /health HTTP/1.1\\r\\nHost: h\\r\\n\\r\\n"},
      {"HTTP/2 without SETTINGS", "PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\n"},
      {"HTTP/2 without a stream", "PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\n\\0\\0\\0\\4\\0\\0\\0\\0\\0"},
  };
  std::vector<std::unique_ptr<Process>> clients;
  for (const auto& [name, bytes] : cases) {
    clients.push_back(std::make_unique<Process>(stalled_client(proxy->port(), bytes)));
  }
  for (const auto& protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    const auto health = curl({protocol, proxy->url("/health")});
    EXPECT_EQ(health.status, 0) << health.err;
    EXPECT_THAT(health.out, HasSubstr("healthy"));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(clients[i]->wait_for_exit(15s), 0) << cases[i].first;
    EXPECT_EQ(clients[i]->stdout_text(), "closed\n") << cases[i].first;
  }
}

}  // namespace
}  // namespace quorvane::test

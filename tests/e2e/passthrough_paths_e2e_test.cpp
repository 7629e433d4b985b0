// openai mode's pass-through keeps every request under server.upstream-url: a target
// with a dot segment (also escaped, or formed with %2f, %5c or '\'), or naming the chat
// endpoint in another spelling, is refused 400 before anything is sent, and what is
// forwarded leaves with exactly the path the client sent, on HTTP/1.1 and HTTP/2 alike.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy_fixture.hpp"

namespace quorvane::test {
namespace {

using ::testing::HasSubstr;

// The fixture runs the proxy in openai mode before a fake upstream whose base path is /api/v1,
// while clients ask for /v1. One test sends targets that must be refused and checks that the
// upstream recorded nothing; the other sends look-alikes that must pass and compares the recorded
// target with the expected one. Both go through send(), whose output is the answer body, a newline
// and the status code.
const std::vector<std::string> kProtocols{"--http1.1", "--http2-prior-knowledge"};
// The message is pasted in without JSON escaping, so it must hold no quotes or backslashes. The
// result is compared as the complete answer body.
std::string refusal(std::string_view message) {
  return R"({"error":{"message":")" + std::string(message) +
         R"(","type":"invalid_request_error","param":null,"code":"invalid_path"}})";
}
const std::string kDotRefusal = refusal("Invalid request path: dot segments and fragments are not forwarded");
const std::string kChatRefusal =
    refusal("Invalid request path: chat completions are served at /v1/chat/completions only");

struct PathsFixture : ::testing::Test {
  testing::FakeServer upstream;
  std::unique_ptr<Proxy> proxy;

  void SetUp() override {
    ProxyOptions options;
    options.upstream_url = upstream.url("/api/v1");
    options.extra_yaml = "compatibility:\n  mode: openai\n";
    proxy = std::make_unique<Proxy>(std::move(options));
    ASSERT_TRUE(proxy->ready()) << proxy->process().stdout_text() << proxy->process().stderr_text();
  }

  // The client's request as sent: curl leaves the path alone (--path-as-is).
  RunResult send(const std::string& protocol, const std::string& method, const std::string& target) {
    // Without --path-as-is curl would resolve /../ itself and the proxy would never see it. -X
    // sets the method even though -d is present, so a GET carries the body too.
    return curl({protocol, "--path-as-is", "-X", method, "-H", "authorization: Bearer sk-secret", "-H",
                 "content-type: application/json", "-d", R"({"model":"m","messages":[]})", "-w", "\n%{http_code}",
                 proxy->url(target)});
  }
};

TEST_F(PathsFixture, DotSegmentsAndOtherChatSpellingsAreRefusedAndNothingIsSent) {
  // Where both rules could apply, the dot refusal is expected: /v1/../v1/chat/completions resolves
  // to the chat endpoint but gets kDotRefusal. %2e is a dot, %2f a slash, %5c a backslash and %63
  // the letter c, so /v1/%63hat/completions spells the chat path.
  const std::vector<std::pair<std::string, std::string>> targets{
      {"/v1/../../etc/passwd", kDotRefusal},
      {"/v1/files/../../../admin?x=1", kDotRefusal},
      {"/v1/../v1/chat/completions", kDotRefusal},
      {"/v1/./chat/completions", kDotRefusal},
      {"/v1/files/.", kDotRefusal},
      {"/v1/files/..", kDotRefusal},
      {"/v1/%2e%2e/%2E%2E/admin", kDotRefusal},
      {"/v1/.%2e/admin", kDotRefusal},
      {"/v1/%2E/files", kDotRefusal},
      {"/v1/files/..%2fadmin", kDotRefusal},
      {"/v1/files/..%2F..%2Fadmin", kDotRefusal},
      {"/v1/files/..%5cadmin", kDotRefusal},
      {"/v1/files/..%5C..%5Cadmin", kDotRefusal},
      {"/v1/files/..\\admin", kDotRefusal},
      {"/v1/files\\..\\..\\admin", kDotRefusal},
      {"/v1/chat/completions/", kChatRefusal},
      {"/v1//chat/completions", kChatRefusal},
      {"/v1/Chat/Completions", kChatRefusal},
      {"/v1/chat%2Fcompletions", kChatRefusal},
      {"/v1/%63hat/completions", kChatRefusal},
  };
  for (const auto& protocol : kProtocols) {
    for (const auto& [target, answer] : targets) {
      for (const char* method : {"GET", "POST"}) {
        auto result = send(protocol, method, target);
        // curl exits with 0 on a 400 as well, so another status means the exchange itself failed.
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, answer + "\n400") << protocol << " " << method << " " << target;
      }
    }
  }
  // Checked once after the loops, this covers all 80 requests: 20 targets, two methods, two
  // protocols.
  EXPECT_TRUE(upstream.requests().empty());
  // The chat endpoint reached by a detour was refused, not counted as a chat request.
  EXPECT_THAT(curl({proxy->url("/stats")}).out, HasSubstr(R"("requests_processed":0)"));
}

TEST_F(PathsFixture, ForwardedPathsLeaveExactlyAsSentUnderTheBase) {
  // None of these has a segment that is just one or two dots: %2e%2e.txt decodes to ..txt, and the
  // ../ in the fourth-from-last style of target, files?path=../../x, sits in the query. The
  // escaped slash in x%2Fy must arrive still escaped.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/v1/files/a..b", "/api/v1/files/a..b"},
      {"/v1/files/...", "/api/v1/files/..."},
      {"/v1/files/.env", "/api/v1/files/.env"},
      {"/v1/files/%2e%2e.txt", "/api/v1/files/%2e%2e.txt"},
      {"/v1/files?path=../../x", "/api/v1/files?path=../../x"},
      {"/v1/files/x%2Fy", "/api/v1/files/x%2Fy"},
  };
  for (const auto& [target, sent] : cases) {
    // Routes are registered by path, so the query is cut off: /api/v1/files?path=../../x is served
    // by /api/v1/files. Without a '?' find gives npos and substr keeps the whole string.
    upstream.on(sent.substr(0, sent.find('?')), testing::Responder::whole(200, R"({"ok":true})"));
  }
  // Counts on across both protocols, from 1 to 12, because the upstream keeps its earlier
  // requests. Waiting for the new total makes back() the request just sent.
  std::size_t expected = 0;
  for (const auto& protocol : kProtocols) {
    for (const auto& [target, sent] : cases) {
      auto result = send(protocol, "POST", target);
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, "{\"ok\":true}\n200") << protocol << " " << target;
      ASSERT_TRUE(upstream.wait_for_requests(++expected, 5s)) << protocol << " " << target;
      EXPECT_EQ(upstream.requests().back().target, sent) << protocol << " " << target;
    }
  }
  // Goes over the requests of both protocols again to check that none left the base path and that
  // the client's authorization header arrived unchanged.
  for (const auto& request : upstream.requests()) {
    EXPECT_TRUE(request.path.starts_with("/api/v1/files")) << request.target;
    EXPECT_EQ(request.header("authorization"), "Bearer sk-secret");
  }
  EXPECT_TRUE(upstream.unmatched().empty());
}

}  // namespace
}  // namespace quorvane::test

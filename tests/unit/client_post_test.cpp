// HttpClient::post against the fake server: the whole answer, what goes on the
// wire, and each way a call can fail.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "client/http_client.hpp"
#include "client_test_support.hpp"
#include "support/fake_server.hpp"
#include "support/process.hpp"

namespace quorvane::client {
namespace {

namespace asio = boost::asio;
namespace fake = quorvane::testing;
using namespace std::chrono_literals;
using namespace test_support;

// Exercises single calls end to end: a test registers answers by path on a local server, makes a
// client, and blocks in run() until post() yields a response or an HttpError, then checks that
// result and, where the wire matters, what the server recorded. Routes are registered before the
// call that needs them, and the server is declared before the client so that the client goes away
// first. Calls run one after another, so recorded requests line up with the order of the calls.
// The proxy test also changes the process environment, which it must do before its client is made.
bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Gives the position of the first header with this name in the order received, ignoring case. A
// missing name gives headers.size(), which is larger than any real index, so an order check alone
// would accept a missing right-hand header; callers should check the values too.
std::size_t index_of(const fake::RecordedRequest& request, std::string_view name) {
  for (std::size_t i = 0; i < request.headers.size(); ++i) {
    if (same_name(request.headers[i].first, name)) return i;
  }
  return request.headers.size();
}

TEST(CurlClientPost, ReturnsStatusHeadersAndWholeBody) {
  fake::FakeServer server;
  server.on("/v1/chat/completions",
            fake::Responder::whole(200, R"({"id":"chatcmpl-1"})",
                                   {{"Content-Type", "application/json"},
                                    {"X-Request-Id", "req-7"},
                                    {"X-Multi", "a"},
                                    {"X-Multi", "b"}}));
  auto client = make_client();
  auto result = run(client->post(post_to(server.url("/v1/chat/completions"))));

  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->head.status, 200);
  EXPECT_EQ(result->body, R"({"id":"chatcmpl-1"})");
  // The lookup uses a third spelling of the name, neither the one sent nor the stored one, to show
  // that header() ignores case.
  EXPECT_EQ(result->head.header("X-REQUEST-ID"), "req-7");
  std::vector<Header> custom;
  // The filter matches a lower-case prefix although the server was given X-Request-Id and X-Multi,
  // so it finds them only if the client stored the names in lower case. The repeated X-Multi must
  // stay two entries in arrival order, not be joined or overwritten.
  for (const Header& header : result->head.headers) {
    if (header.first.starts_with("x-")) custom.push_back(header);
  }
  EXPECT_EQ(custom, (std::vector<Header>{{"x-request-id", "req-7"}, {"x-multi", "a"}, {"x-multi", "b"}}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"model":"m"})");
}

TEST(CurlClientPost, SendsContentTypeThenExtraHeadersByteForByte) {
  fake::FakeServer server;
  server.on("/h", fake::Responder::whole(200, "{}"));
  PostRequest request = post_to(server.url("/h"));
  // The token punctuation, the two UTF-8 bytes C3 A9 and the double spaces would each show up a
  // client that escapes, re-encodes or collapses header values.
  request.headers = {{"authorization", "Bearer sk-AZaz09._~+/="}, {"X-Extra", "caf\xC3\xA9  two  spaces"}};
  auto client = make_client();
  auto result = run(client->post(std::move(request)));

  ASSERT_TRUE(result) << result.error().message;
  const auto recorded = server.requests().at(0);
  EXPECT_EQ(recorded.header("content-type"), "application/json");
  EXPECT_EQ(recorded.header("authorization"), "Bearer sk-AZaz09._~+/=");
  EXPECT_EQ(recorded.header("x-extra"), "caf\xC3\xA9  two  spaces");
  // The position checks rely on the value checks above having shown that the headers exist.
  // Together they fix the order: content type, then the extra headers as the caller listed them.
  EXPECT_LT(index_of(recorded, "content-type"), index_of(recorded, "authorization"));
  EXPECT_LT(index_of(recorded, "authorization"), index_of(recorded, "x-extra"));
}

TEST(CurlClientPost, MethodDecidesWhetherTheBodyIsSent) {
  // An empty content_type asks for no Content-Type header, which sent_type expresses as nullopt:
  // the header must be absent, not present and empty.
  struct Case {
    std::string method;
    std::string content_type;
    std::string sent_body;
    std::optional<std::string> sent_type;
  };
  const std::vector<Case> cases{
      {"GET", "", "", std::nullopt},
      {"PUT", "text/plain", "payload", "text/plain"},
      {"DELETE", "", "payload", std::nullopt},  // no type given: none sent, not a form type
      {"POST", "", "payload", std::nullopt},
  };
  fake::FakeServer server;
  server.on("/m", fake::Responder::whole(200, "{}"));
  auto client = make_client();
  for (const Case& c : cases) {
    // The same body is given for every method, GET included, so the empty sent_body in the GET row
    // shows that the client dropped it rather than that there was nothing to send.
    PostRequest request = post_to(server.url("/m"), "payload");
    request.method = c.method;
    request.content_type = c.content_type;
    auto result = run(client->post(std::move(request)));
    ASSERT_TRUE(result) << result.error().message;
  }
  const auto recorded = server.requests();
  // The loop below indexes recorded by case number, so a differing count has to stop the test
  // here.
  ASSERT_EQ(recorded.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(recorded[i].method, cases[i].method);
    EXPECT_EQ(recorded[i].body, cases[i].sent_body) << cases[i].method;
    EXPECT_EQ(recorded[i].header("content-type"), cases[i].sent_type) << cases[i].method;
  }
}

TEST(CurlClientPost, LargeUploadIsSentWithoutExpectHeader) {
  fake::FakeServer server;
  server.on("/upload", fake::Responder::whole(200, "{}"));
  // At 2 MiB the body is large enough for libcurl to add "Expect: 100-continue" by default, which
  // would make the upload wait for an interim answer. A small body would pass this test even with
  // that default in place.
  const std::string body(2 * 1024 * 1024, 'q');
  auto client = make_client();
  auto result = run(client->post(post_to(server.url("/upload"), body)));

  ASSERT_TRUE(result) << result.error().message;
  const auto recorded = server.requests().at(0);
  EXPECT_EQ(recorded.header("expect"), std::nullopt);
  EXPECT_EQ(recorded.body.size(), body.size());
  EXPECT_EQ(recorded.body, body);
}

TEST(CurlClientPost, ErrorStatusesAreAnswersNotFailures) {
  fake::FakeServer server;
  const std::vector<int> statuses{400, 401, 404, 429, 500, 503};
  for (int status : statuses) {
    // Each status gets its own path and text, so 404 is served at /s404 with the body "status 404"
    // and an answer mixed up between calls would be noticed.
    server.on("/s" + std::to_string(status),
              fake::Responder::whole(status, "status " + std::to_string(status), {{"Content-Type", "text/plain"}}));
  }
  auto client = make_client();
  for (int status : statuses) {
    SCOPED_TRACE(status);
    auto result = run(client->post(post_to(server.url("/s" + std::to_string(status)))));
    // A 4xx or 5xx answer arrives on the value side of the result, so a caller has to look at
    // head.status to tell it from a success.
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->head.status, status);
    EXPECT_EQ(result->body, "status " + std::to_string(status));
  }
}

TEST(CurlClientPost, FollowsRedirectAndKeepsOnlyTheFinalHead) {
  fake::FakeServer server;
  server.on("/old", fake::Responder::redirect(302, "/new"));
  server.on("/new", fake::Responder::whole(200, "moved", {{"X-Final", "yes"}}));
  auto client = make_client();
  auto result = run(client->post(post_to(server.url("/old"))));

  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->head.status, 200);
  EXPECT_EQ(result->body, "moved");
  EXPECT_EQ(result->head.header("x-final"), "yes");
  // Location belongs to the 302 answer. Finding it here would mean that the heads of both hops
  // were merged instead of the first being dropped.
  EXPECT_EQ(result->head.header("location"), std::nullopt);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/new");
}

TEST(CurlClientPost, ReusesTheConnectionForSequentialCalls) {
  fake::FakeServer server;
  server.on("/r", fake::Responder::whole(200, "{}"));
  auto client = make_client();
  for (int i = 0; i < 3; ++i) {
    auto result = run(client->post(post_to(server.url("/r"))));
    ASSERT_TRUE(result) << result.error().message;
  }
  // Each call has finished before the next starts, so its connection is free to be used again;
  // three calls therefore need just one.
  EXPECT_EQ(server.connections(), 1u);
}

TEST(CurlClientPost, ThreeMebibyteBodyArrivesWhole) {
  fake::FakeServer server;
  const std::size_t size = 3 * 1024 * 1024;
  server.on("/big", fake::Responder::large(size));
  auto client = make_client();
  auto result = run(client->post(post_to(server.url("/big"))));

  ASSERT_TRUE(result) << result.error().message;
  // The size must match before the loop below may index the body up to size - 1.
  ASSERT_EQ(result->body.size(), size);
  // Probes the first byte, one near the middle and the last: indexes 0, 1572871 and 3145727. The
  // expected byte is worked out from the index, so the check covers position as well as length.
  for (std::size_t i : {std::size_t{0}, size / 2 + 7, size - 1}) {
    EXPECT_EQ(result->body[i], fake::FakeServer::filler_byte(i));
  }
}

// post() holds the whole body, so it holds at most kMaxWholeBody: one byte more fails
// the call, with or without a length announced first, and the transfer stops there.
TEST(CurlClientPost, ABodyPastTheWholeLimitFailsAndStopsTheTransfer) {
  fake::FakeServer server;
  server.on("/limit", fake::Responder::large(kMaxWholeBody));
  server.on("/over", fake::Responder::large(kMaxWholeBody + 1));
  fake::Responder chunked = fake::Responder::large(kMaxWholeBody + 1);
  // With chunked framing no length is announced, so the client can notice the excess only by
  // counting the bytes as they arrive.
  chunked.framing = fake::Responder::Framing::Chunked;
  server.on("/over-chunked", std::move(chunked));
  auto client = make_client();

  auto at_limit = run(client->post(post_to(server.url("/limit"))));
  // The limit is inclusive: a body of exactly kMaxWholeBody bytes is still delivered.
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  EXPECT_EQ(at_limit->body.size(), kMaxWholeBody);
  for (const char* path : {"/over", "/over-chunked"}) {
    auto over = run(client->post(post_to(server.url(path))));
    ASSERT_FALSE(over) << path;
    EXPECT_TRUE(is_body_too_large(over.error())) << over.error().message;
    // 16777216 is 16 * 1024 * 1024, the value of kMaxWholeBody written out, so changing that
    // constant means changing this text.
    EXPECT_EQ(over.error().message, "Response body exceeds 16777216 bytes");
  }
  // The last recorded request is the one to /over-chunked. Its connection must be closed by the
  // client, since the rest of the body is still due on it and it cannot serve another call.
  EXPECT_TRUE(server.wait_for_client_close(server.requests().back().connection, 5s));
}

TEST(CurlClientPost, UnusableUrlFailsAsUrlErrorWithoutTraffic) {
  const std::vector<std::string> urls{"localhost:8080/x", "ftp://127.0.0.1/x", "", "http://", "127.0.0.1:9/x"};
  auto client = make_client();
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    auto result = run(client->post(post_to(url)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::Url);
    EXPECT_FALSE(result.error().message.empty());
  }
}

TEST(CurlClientPost, RefusedConnectionIsConnectError) {
  auto client = make_client();
  // The test needs a port on which nobody listens, so that the connection is refused at once
  // instead of timing out.
  auto result = run(client->post(post_to("http://127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/x")));

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Connect);
  // The port differs from run to run, so the message is checked by its fixed start and its fixed
  // end, which carries the system's reason.
  EXPECT_TRUE(result.error().message.starts_with("Couldn't connect to server: Failed to connect to 127.0.0.1 port "))
      << result.error().message;
  EXPECT_TRUE(result.error().message.ends_with(": Connection refused")) << result.error().message;
}

TEST(CurlClientPost, StallBeforeHeadEndsAtTheTimeLimit) {
  fake::FakeServer server;
  server.on("/stall", fake::Responder::stall());
  auto client = make_client(1s);
  const auto started = std::chrono::steady_clock::now();
  auto result = run(client->post(post_to(server.url("/stall"))));

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Timeout);
  EXPECT_TRUE(result.error().message.starts_with("Timeout was reached: ")) << result.error().message;
  // The bound leaves a slow machine plenty of room beyond the 1 s limit, yet stays well under the
  // 60 s default of make_client(), so a client that ignored its own limit would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(CurlClientPost, ZeroTimeoutFailsAtOnceWithoutContactingTheServer) {
  fake::FakeServer server;
  server.on("/x", fake::Responder::whole(200, "{}"));
  // To libcurl a timeout of 0 means no limit at all. Here zero has to mean that the time is
  // already up, so it must not reach curl with curl's meaning.
  auto client = make_client(0s);
  auto result = run(client->post(post_to(server.url("/x"))));

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Timeout);
  EXPECT_EQ(result.error().message, "Timeout was reached: Operation timed out after 0 milliseconds with 0 bytes received");
  EXPECT_EQ(server.connections(), 0u);
}

TEST(CurlClientPost, BodyCutMidwayIsBodyError) {
  fake::FakeServer server;
  server.on("/cut", fake::Responder::cut_body("{\"partial\":", 100));
  auto client = make_client();
  auto result = run(client->post(post_to(server.url("/cut"))));

  ASSERT_FALSE(result);
  // The head had arrived, so this is neither a connect error nor a timeout. The caller gets the
  // error in place of the partial text.
  EXPECT_EQ(result.error().kind, Kind::Body);
  EXPECT_FALSE(result.error().message.empty());
}

// Sets proxy variables for one client and restores the environment afterwards.
class ProxyEnvironment {
 public:
  static constexpr std::array<const char*, 8> kNames{"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                                     "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  explicit ProxyEnvironment(const std::vector<std::pair<std::string, std::string>>& set) {
    // Clears all eight names, so that proxy settings of the machine running the tests cannot leak
    // into a case. The value is copied into a string before unsetenv, which may invalidate the
    // pointer from getenv; nullopt records that the name was not set.
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
    // Names passed in must be among kNames, because the destructor restores just those; any other
    // would stay set for later tests.
    for (const auto& [name, value] : set) setenv(name.c_str(), value.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  // A copy would restore the environment a second time, possibly while another instance still
  // relies on its own settings.
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A client reads the proxy variables when it is made; with none set it skips curl's
// lookup, which must not change where a request goes.
TEST(CurlClientPost, ProxyVariablesOfTheEnvironmentDecideTheRoute) {
  fake::FakeServer origin;
  fake::FakeServer proxy;
  origin.on("/v1/x", fake::Responder::whole(200, "direct"));
  // For plain http a proxy is sent the whole URL as the request target, so the route is registered
  // under the origin's full address, not under /v1/x.
  proxy.on(origin.url("/v1/x"), fake::Responder::whole(200, "proxied"));
  const std::string via = proxy.url("");
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string answer;
  };
  const std::vector<Case> cases{
      {{}, "direct"},
      {{{"http_proxy", via}}, "proxied"},
      {{{"all_proxy", via}}, "proxied"},
      {{{"HTTP_PROXY", via}}, "direct"},  // curl ignores the upper-case name for http
      {{{"http_proxy", via}, {"no_proxy", "127.0.0.1"}}, "direct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.empty() ? std::string("no variables") : c.env.front().first);
    // Must come before make_client(), and lives until the end of the round, so each case starts
    // from the cleared variables.
    const ProxyEnvironment environment(c.env);
    auto client = make_client();
    auto result = run(client->post(post_to(origin.url("/v1/x"))));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->body, c.answer);
  }
  // The cases with no variables, with HTTP_PROXY and with no_proxy go direct, which makes three;
  // those with http_proxy alone and all_proxy make the two proxied ones.
  EXPECT_EQ(origin.requests().size(), 3u);
  EXPECT_EQ(proxy.requests().size(), 2u);
}

TEST(FakeServer, UnmatchedPathAnswers500AndIsReported) {
  fake::FakeServer server;
  auto client = make_client();
  auto result = run(client->post(post_to(server.url("/nowhere?x=1"))));

  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->head.status, 500);
  // The path is reported without its query: /nowhere?x=1 becomes /nowhere.
  EXPECT_EQ(server.unmatched(), std::vector<std::string>{"/nowhere"});
}

}  // namespace
}  // namespace quorvane::client

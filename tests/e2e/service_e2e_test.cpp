// The service endpoints over real sockets, on HTTP/1.1 and on HTTP/2 (h2c prior knowledge).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proxy_fixture.hpp"

namespace quorvane::test {
namespace {

using ::testing::HasSubstr;

// These are raw curl options, passed as the first argument of each request. With prior knowledge
// curl speaks HTTP/2 from the first byte and does not ask for an upgrade from HTTP/1.1.
const std::vector<std::string> kProtocols{"--http1.1", "--http2-prior-knowledge"};

TEST(ServiceE2e, EndpointsAnswerTheSameBytesOnBothProtocols) {
  // With default options both backends point at a port nobody listens on, so the expected bodies
  // have to come from the proxy itself.
  Proxy proxy;
  ASSERT_TRUE(proxy.ready()) << proxy.process().stdout_text() << proxy.process().stderr_text();
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/health", R"({"service":"quorvane","status":"healthy","version":"0.1.0"})"},
      {"/v1/models",
       R"({"data":[{"created":1700000000,"id":"qwen2-vl-7b-instruct-q4_k_m","object":"model","owned_by":"quorvane"}],"object":"list"})"},
  };
  for (const auto& protocol : kProtocols) {
    for (const auto& [path, body] : cases) {
      for (const char* method : {"GET", "POST"}) {
        // -d gives even the GET a body, because -X changes only the method word. The bodies must
        // match byte for byte all the same, so neither method nor request body may influence these
        // endpoints.
        auto result = curl({protocol, "-X", method, "-d", "ignored", proxy.url(path)});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, body) << protocol << " " << method << " " << path;
      }
    }
    // Each protocol has sent four requests by now (two paths, two methods), and the counter must
    // still be 0: health and model queries are not counted.
    auto stats = curl({protocol, proxy.url("/stats")});
    EXPECT_THAT(stats.out, HasSubstr(R"("requests_processed":0,"tool_execution_enabled":true,"upstream":"http://127.0.0.1:)"));
  }
}

TEST(ServiceE2e, HeadersOf404AndPreflightOnBothProtocols) {
  Proxy proxy;
  ASSERT_TRUE(proxy.ready());
  for (const auto& protocol : kProtocols) {
    auto missing = curl({protocol, "-i", proxy.url("/nope")});
    EXPECT_THAT(missing.out, HasSubstr(" 404"));
    EXPECT_THAT(missing.out, HasSubstr("access-control-allow-origin: *\r\n"));
    EXPECT_THAT(missing.out, HasSubstr("vary: origin, access-control-request-method, access-control-request-headers\r\n"));
    // With -i the output is the head followed by the body, so ending in the blank line means the
    // 404 has no body.
    EXPECT_TRUE(missing.out.ends_with("\r\n\r\n")) << missing.out;

    auto preflight = curl({protocol, "-i", "-X", "OPTIONS", "-H", "Origin: http://x.test",
                           "-H", "Access-Control-Request-Method: POST", proxy.url("/v1/chat/completions")});
    EXPECT_THAT(preflight.out, HasSubstr(" 200"));
    EXPECT_THAT(preflight.out, HasSubstr("access-control-allow-methods: GET,POST,OPTIONS\r\n"));
    EXPECT_THAT(preflight.out, HasSubstr("access-control-allow-headers: *\r\n"));
    EXPECT_TRUE(preflight.out.ends_with("\r\n\r\n")) << preflight.out;
  }
  // The preflight never reached the chat handler.
  EXPECT_THAT(curl({proxy.url("/stats")}).out, HasSubstr(R"("requests_processed":0)"));
}

TEST(ServiceE2e, PortInUseLogsTheAddressThenFailsWithIoError) {
  Proxy first;
  ASSERT_TRUE(first.ready());
  TempDir dir;
  // Only the bind key is given, since start-up fails before any backend matters. The port stays
  // taken because `first` lives until the end of the test.
  auto config = dir.write_file("q.yaml", "server:\n  bind: \"127.0.0.1:" + std::to_string(first.port()) + "\"\n");
  ProcessOptions options;
  options.binary = QUORVANE_BINARY;
  options.args = {"--config", config.string()};
  options.cwd = dir.path();
  options.set_env = {{"NO_COLOR", "1"}};
  auto result = run_process(options, 20s);
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.out, HasSubstr("INFO ThreadId(01) quorvane: Starting QUORVANE v0.1.0"));
  EXPECT_THAT(result.out, HasSubstr("quorvane::server: Starting QUORVANE proxy server on 127.0.0.1:" +
                                    std::to_string(first.port())));
  EXPECT_THAT(result.err, ::testing::StartsWith("Error: Io("));
  EXPECT_THAT(result.err, HasSubstr("Address already in use"));
}

TEST(ServiceE2e, MalformedAndSilentClientsDoNotDisturbOthers) {
  Proxy proxy;
  ASSERT_TRUE(proxy.ready());
  // Garbage on HTTP/1.1, a broken HTTP/2 preface follow-up, and an idle connection.
  const std::string port = std::to_string(proxy.port());
  // Each part waits for the server to close the connection, but at most 5 seconds, so the script
  // takes about 10 seconds at worst and stays under the 20 second limit below.
  ProcessOptions garbage;
  garbage.binary = "/bin/bash";
  garbage.args = {"-c",
                  "exec 3<>/dev/tcp/127.0.0.1/" + port + "; printf 'NOT HTTP\\r\\n\\r\\n' >&3; timeout 5 cat <&3 >/dev/null;"
                  "exec 4<>/dev/tcp/127.0.0.1/" + port + "; printf 'PRI * HTTP/2.0\\r\\n\\r\\nSM\\r\\n\\r\\nxxxxxxxxxxxxxxxxxx' >&4;"
                  " timeout 5 cat <&4 >/dev/null; exit 0"};
  ProcessOptions idle_options;
  idle_options.binary = "/bin/bash";
  idle_options.args = {"-c", "exec 3<>/dev/tcp/127.0.0.1/" + port + "; sleep 10"};
  // Started without waiting for it, so that this connection, which sends no byte, can be open
  // while the garbage is sent.
  Process idle(idle_options);
  run_process(garbage, 20s);
  for (const auto& protocol : kProtocols) {
    auto health = curl({protocol, proxy.url("/health")});
    EXPECT_EQ(health.status, 0) << health.err;
    EXPECT_THAT(health.out, HasSubstr("healthy"));
  }
  // No exit status within 100 ms means the proxy process is still running after the bad input.
  EXPECT_FALSE(proxy.process().wait_for_exit(100ms).has_value());
}

}  // namespace
}  // namespace quorvane::test

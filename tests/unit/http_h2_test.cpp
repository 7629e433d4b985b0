// HTTP/2 (cleartext, prior knowledge) side of the transport: curl and nghttp for what
// users see, a small nghttp2 client session for resets, flow control and concurrency.

#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include <map>

#include "http_fixture.hpp"
#include "http_h2_client.hpp"
#include "log/log.hpp"

namespace quorvane::http::test {
namespace {

// Drives the server from outside over cleartext HTTP/2: a fixture with its own TestServer and
// Probe sends requests by curl, nghttp, an nghttp2 session or raw bytes, and the tests check what
// arrives. The Probe is shared with the handlers, so a test can count cancellations, pulls and
// dropped streams, or release a gated response. Server-side effects happen at their own pace and
// are polled with eventually; client-side stream state is awaited with run_until.
class H2 : public ::testing::Test {
 protected:
  // Must stay declared before server_, whose initializer passes it to the handler: members are
  // built in this order.
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  TestServer server_{make_test_handler(probe_)};
};

// Runs one curl request and appends a line such as "200 2" or "200 1.1" (status, HTTP version) to
// the body. The last argument must be the path, since it is replaced by the full URL; args must
// therefore not be empty.
CurlResult curl_both(const TestServer& server, bool h2, std::vector<std::string> args) {
  std::vector<std::string> all{"-sS", "-w", "\n%{http_code} %{http_version}"};
  if (h2) all.push_back("--http2-prior-knowledge");
  all.insert(all.end(), args.begin(), args.end());
  all.back() = server.url(all.back());
  return run_curl(std::move(all));
}

TEST_F(H2, AnswersMatchHttp1) {
  const std::vector<std::vector<std::string>> cases{
      {"-H", "X-One: a", "-H", "X-Two: b", "/echo?x=1"},
      {"--data-binary", "hello", "/echo"},
      {"-X", "PUT", "--data-binary", "", "/echo"},
      {"/no-content"},
      {"/missing"},
  };
  for (const auto& args : cases) {
    const auto h1 = curl_both(server_, false, args);
    const auto h2 = curl_both(server_, true, args);
    ASSERT_EQ(h1.status, 0) << h1.err;
    ASSERT_EQ(h2.status, 0) << h2.err;
    ASSERT_TRUE(h1.out.ends_with(" 1.1")) << h1.out;
    ASSERT_TRUE(h2.out.ends_with(" 2")) << h2.out;
    // Cuts off the version, " 1.1" being 4 characters and " 2" being 2, so that body and status
    // code are compared. The assertions above guarantee both suffixes.
    EXPECT_EQ(h1.out.substr(0, h1.out.size() - 4), h2.out.substr(0, h2.out.size() - 2)) << args.back();
  }
}

TEST_F(H2, CompleteBodyCarriesContentLength) {
  // The headers go to stdout and the body to /dev/null, so result.out holds only the headers. The
  // expected length is 3 * 1024 * 1024.
  const auto result = run_curl({"-sS", "-D", "-", "-o", "/dev/null", "--http2-prior-knowledge",
                                server_.url("/big")});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("content-length: 3145728\r\n"), std::string::npos) << result.out;
}

TEST_F(H2, StreamedBodyArrivesAsOneDataFramePerChunk) {
  quorvane::test::ProcessOptions options;
  options.binary = "/usr/bin/nghttp";
  options.args = {"-v", server_.url("/stream")};
  const auto result = quorvane::test::run_process(std::move(options), 20s);
  ASSERT_EQ(result.status, 0) << result.err;
  std::size_t frames = 0;
  // A chunk such as "chunk 3\n" is 8 bytes, so each matching log line is one chunk in its own
  // frame. Merged chunks would show a greater length, and an empty closing frame would show 0;
  // neither is counted.
  for (auto at = result.out.find("recv DATA frame <length=8,"); at != std::string::npos;
       at = result.out.find("recv DATA frame <length=8,", at + 1)) {
    ++frames;
  }
  EXPECT_EQ(frames, 3u) << result.out;
  EXPECT_NE(result.out.find("chunk 3\n"), std::string::npos);
  EXPECT_NE(result.out.find("; END_STREAM"), std::string::npos);
}

TEST_F(H2, AbortResetsTheStream) {
  const auto curl = run_curl({"-sS", "-o", "/dev/null", "--http2-prior-knowledge", server_.url("/abort")});
  // 92 is curl's exit code for an HTTP/2 stream error.
  EXPECT_EQ(curl.status, 92) << curl.err;
  H2Client client(server_.port());
  const auto id = client.get("/abort");
  ASSERT_TRUE(client.run_until([&] { return client.stream(id).closed; }));
  // What was sent before the abort still reaches the client; the failure shows only in the reset
  // code.
  EXPECT_EQ(client.stream(id).body, "partial\n");
  EXPECT_EQ(client.stream(id).error_code, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
}

TEST_F(H2, UploadIsCappedAtTheLimit) {
  struct Case {
    std::size_t size;
    std::string_view expected;
  };
  // A body of exactly the limit passes with 200. With 1000 bytes more the handler still sees
  // 2097152 bytes, but with the over_limit flag set, and the answer is 413.
  const std::vector<Case> cases{
      {kMaxRequestBody, "over_limit: 0\nbody-size: 2097152\n\n\n200 2"},
      {kMaxRequestBody + 1000, "over_limit: 1\nbody-size: 2097152\n\n\n413 2"},
  };
  quorvane::test::TempDir dir;
  for (const auto& c : cases) {
    const auto file = dir.write_file("body", std::string(c.size, 'u'));
    const auto result = curl_both(server_, true, {"--data-binary", "@" + file.string(), "/echo"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.ends_with(c.expected)) << result.out;
  }
}

TEST_F(H2, StreamsOfOneConnectionRunConcurrently) {
  H2Client client(server_.port());
  const auto gated = client.get("/gated");
  const auto echo = client.get("/echo");
  // The gated stream was opened first and is still unfinished, so echo can close only if the
  // server does not handle streams one after another.
  ASSERT_TRUE(client.run_until([&] { return client.stream(echo).closed; }));
  EXPECT_EQ(client.stream(echo).status, "200");
  EXPECT_EQ(client.stream(gated).body, "first\n");
  probe_->release = true;
  ASSERT_TRUE(client.run_until([&] { return client.stream(gated).closed; }));
  EXPECT_EQ(client.stream(gated).body, "first\nsecond\n");
  EXPECT_EQ(client.stream(gated).error_code, 0u);
}

TEST_F(H2, ClientResetCancelsTheHandlerAndTheConnectionGoesOn) {
  H2Client client(server_.port());
  const auto slow = client.get("/slow");
  // The condition never holds, so this exchanges frames for the full 100 ms, and its result is
  // ignored.
  client.run_until([] { return false; }, 100ms);  // the handler is waiting now
  client.reset(slow);
  EXPECT_TRUE(eventually([&] { return probe_->cancelled == 1; }));
  // A new stream on the same client shows that the reset ended one stream and not the connection.
  const auto echo = client.get("/echo");
  ASSERT_TRUE(client.run_until([&] { return client.stream(echo).closed; }));
  EXPECT_EQ(client.stream(echo).status, "200");
}

TEST_F(H2, ClientResetMidStreamDropsTheBodyStream) {
  H2Client client(server_.port());
  const auto id = client.get("/slow-stream");
  // Waiting for the first chunk makes the reset hit a response whose body is already streaming,
  // not a handler that has yet to answer.
  ASSERT_TRUE(client.run_until([&] { return client.stream(id).body == "first\n"; }));
  client.reset(id);
  EXPECT_TRUE(eventually([&] { return probe_->streams_dropped == 1; }));
}

TEST_F(H2, ConnectionLossCancelsEveryHandler) {
  {
    // The client lives only in this block; its end drops the connection with both requests
    // pending, hence the expected count of 2.
    H2Client client(server_.port());
    client.get("/slow");
    client.get("/slow");
    client.run_until([] { return false; }, 100ms);
  }
  EXPECT_TRUE(eventually([&] { return probe_->cancelled == 2; }));
}

TEST_F(H2, FlowControlHoldsBackTheStreamSource) {
  H2Client client(server_.port(), /*update_windows=*/false);
  const auto id = client.get("/endless");
  client.run_until([] { return false; }, 300ms);
  // The client's 64 KiB window admits about one chunk; the source is not drained.
  EXPECT_LE(probe_->pulls, 3);
  // 65535 bytes is HTTP/2's default initial window, and this client never enlarges it.
  EXPECT_LE(client.stream(id).body.size(), 65535u);
  client.close();
  EXPECT_TRUE(eventually([&] { return probe_->streams_dropped == 1; }));
}

TEST_F(H2, HandlerFailureIsLoggedOnceAndAnswered500WithEmptyBody) {
  log::Capture capture("error");
  H2Client client(server_.port());
  const auto failing = client.get("/throw");
  const auto echo = client.get("/echo");
  ASSERT_TRUE(client.run_until([&] { return client.stream(failing).closed && client.stream(echo).closed; }));
  EXPECT_EQ(client.stream(failing).status, "500");
  EXPECT_EQ(client.stream(failing).body, "");
  EXPECT_EQ(client.stream(failing).error_code, 0U);
  EXPECT_EQ(client.stream(echo).status, "200");
  // Comparing the whole list rejects a second line for the same failure as well as any error
  // logged for the echo request.
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"ERROR quorvane::server: Request handler failed: handler failed"});
}

TEST_F(H2, ProtocolViolationGetsGoawayAndClose) {
  // The frames contain zero bytes, so they are written as std::string literals; a plain C string
  // would end at the first zero.
  RawClient client(server_.port());
  using namespace std::string_literals;
  // Preface, empty SETTINGS, then a DATA frame on stream 0 (forbidden).
  client.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"s + "\0\0\0\x04\0\0\0\0\0"s + "\0\0\x01\0\0\0\0\0\0x"s);
  const std::string bytes = client.read_until_close();
  EXPECT_TRUE(client.eof());
  bool goaway = false;
  // Walks the frames: a 9-byte header holds a 24-bit big-endian payload length, then the type,
  // where 7 is GOAWAY. With length bytes 0, 0, 8 the next header starts 17 bytes further on.
  for (std::size_t at = 0; at + 9 <= bytes.size();) {
    const std::size_t length = (std::uint8_t(bytes[at]) << 16) | (std::uint8_t(bytes[at + 1]) << 8) |
                               std::uint8_t(bytes[at + 2]);
    goaway = goaway || bytes[at + 3] == '\x07';
    at += 9 + length;
  }
  EXPECT_TRUE(goaway);
}

TEST_F(H2, IdleConnectionDoesNotHoldUpOthers) {
  // This connection sends the preface without a SETTINGS frame and stays open while curl is served
  // on another one.
  RawClient idle(server_.port());
  idle.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  const auto result = curl_both(server_, true, {"/echo"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.ends_with("200 2"));
}

}  // namespace
}  // namespace quorvane::http::test

// HTTP/1.1 side of the transport, checked byte by byte with a raw TCP client (and
// curl where its reaction is the point).

#include <gtest/gtest.h>

#include "http_fixture.hpp"
#include "log/log.hpp"

namespace quorvane::http::test {
namespace {

// The tests write exact request bytes to a server on a local port and compare the raw answer, so
// header order, chunk framing and connection closing are all visible. gtest builds a new fixture
// object for each test, which gives each one its own server and its own Probe. The handler and the
// test hold the same Probe: the test reads counters such as streams_dropped, cancelled and pulls
// from it, and sets release to let a held response go on. Work on the server side may finish after
// the client has its bytes, so those counters are polled with eventually().
class Http1 : public ::testing::Test {
 protected:
  // Declared before server_ because members are initialised in order and the handler built for
  // server_ takes this pointer.
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  TestServer server_{make_test_handler(probe_)};
};

// Gives the head a plain-text answer has once its date line is removed, so callers pass the
// received text through without_date() before comparing.
std::string head_of(std::string_view status_line, std::size_t length) {
  return std::string(status_line) + "\r\ncontent-type: text/plain\r\ncontent-length: " +
         std::to_string(length) + "\r\n\r\n";
}

TEST_F(Http1, EchoSeesMethodTargetPathHeadersInOrderAndBody) {
  RawClient client(server_.port());
  ASSERT_TRUE(client.connected());
  client.send(
      "POST /echo?x=1&y=2 HTTP/1.1\r\nHost: h\r\nX-Two: b\r\nX-One: a\r\nx-two: c\r\n"
      "Content-Length: 5\r\n\r\nhello");
  // The repeated x-two header is neither merged nor sorted: b, a, c come out in arrival order,
  // with the names lower-cased.
  const std::string body =
      "method: POST\ntarget: /echo?x=1&y=2\npath: /echo\nover_limit: 0\n"
      "header x-two: b\nheader x-one: a\nheader x-two: c\nbody-size: 5\n\nhello";
  const std::string expected = head_of("HTTP/1.1 200 OK", body.size()) + body;
  // "hello", the last five bytes of the expected text, occurs nowhere earlier in it, so the read
  // cannot stop short of the full answer.
  EXPECT_EQ(without_date(client.read_until(expected.substr(expected.size() - 5))), expected);
  // The date was stripped for the comparison above, so its presence needs a check of its own.
  EXPECT_NE(client.received().find("\r\ndate: "), std::string::npos);
}

TEST_F(Http1, ChunkedRequestBodyIsDecoded) {
  RawClient client(server_.port());
  client.send(
      "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\n\r\n");
  // Chunks of 3 and 4 bytes give a body of 7, and neither the size lines nor the ;ext=1 extension
  // end up in it.
  EXPECT_NE(client.read_until("abcdefg").find("body-size: 7\n\nabcdefg"), std::string::npos);
}

TEST_F(Http1, EmptyChunkedBodySentByteByByteIsAnsweredAndTheConnectionGoesOn) {
  RawClient client(server_.port());
  // The second request follows the last chunk directly. If the parser took one byte too many or
  // too few for the empty body, the GET line would be damaged.
  const std::string bytes =
      "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
      "GET /echo?n=2 HTTP/1.1\r\nHost: h\r\n\r\n";
  for (const char c : bytes) {  // paced, so most bytes arrive in reads of their own
    ASSERT_TRUE(client.send(std::string_view(&c, 1)));
    std::this_thread::sleep_for(1ms);
  }
  const std::string& text = client.read_until("target: /echo?n=2");
  // A line break right after /echo can only come from the first answer, since the second target
  // goes on with ?n=2.
  EXPECT_NE(text.find("target: /echo\npath: /echo\nover_limit: 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("body-size: 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("target: /echo?n=2"), std::string::npos) << text;
}

TEST_F(Http1, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  RawClient client(server_.port());
  client.send(
      "GET /echo?n=1 HTTP/1.1\r\nHost: h\r\n\r\nGET /echo?n=2 HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /echo?n=3 HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string& text = client.read_until("target: /echo?n=3");
  const auto first = text.find("target: /echo?n=1");
  const auto second = text.find("target: /echo?n=2");
  const auto third = text.find("target: /echo?n=3");
  // Only the third position needs this check. npos is the largest size_t, so a missing first or
  // second answer already fails one of the two comparisons below, while a missing third would pass
  // them.
  ASSERT_NE(third, std::string::npos) << text;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  // Three answers on a connection that is still open show that the server keeps it alive for
  // HTTP/1.1.
  EXPECT_FALSE(client.eof());
}

TEST_F(Http1, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  RawClient client(server_.port());
  client.send(
      "POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  // The four body bytes are still unsent here, so the interim answer has to come from the head
  // alone. A server that waited for the body first would leave both sides waiting.
  EXPECT_EQ(client.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("data");
  EXPECT_NE(client.read_until("\n\ndata").find("HTTP/1.1 200 OK\r\n"), std::string::npos);
}

TEST_F(Http1, StreamedBodyIsOneChunkPerDataThenTheLastChunk) {
  RawClient client(server_.port());
  client.send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string expected =
      "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ntransfer-encoding: chunked\r\n\r\n"
      "8\r\nchunk 1\n\r\n8\r\nchunk 2\n\r\n8\r\nchunk 3\n\r\n0\r\n\r\n";
  EXPECT_EQ(without_date(client.read_until("0\r\n\r\n")), expected);
  // The stream is released on the server's side, possibly after the client has read the last
  // chunk, so the counter is polled.
  EXPECT_TRUE(eventually([&] { return probe_->streams_dropped == 1; }));
}

TEST_F(Http1, StreamedChunkIsSentBeforeTheNextOneExists) {
  RawClient client(server_.port());
  client.send("GET /gated HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(client.read_until("first\n").find("6\r\nfirst\n\r\n"), std::string::npos);
  // This check must come before release is set. It shows that the first chunk, 6 bytes with its
  // line feed, was sent on its own and not held until more data came.
  EXPECT_EQ(client.received().find("second"), std::string::npos);
  probe_->release = true;
  EXPECT_NE(client.read_until("0\r\n\r\n").find("7\r\nsecond\n\r\n0\r\n\r\n"), std::string::npos);
}

TEST_F(Http1, AbortClosesTheConnectionWithoutTheLastChunk) {
  RawClient client(server_.port());
  client.send("GET /abort HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string text = client.read_until_close();
  EXPECT_TRUE(client.eof());
  // The text ends with a complete 8-byte chunk and no "0\r\n\r\n" after it. That missing last
  // chunk is how a client tells a cut-off body from a finished one.
  EXPECT_TRUE(text.ends_with("\r\n\r\n8\r\npartial\n\r\n")) << text;
}

TEST_F(Http1, CurlReportsAnAbortedStreamAsError18) {
  const auto result = run_curl({"-sS", "-o", "/dev/null", server_.url("/abort")});
  // Exit status 18 is curl's code for a transfer that ended before it was complete.
  EXPECT_EQ(result.status, 18) << result.err;
}

TEST_F(Http1, HandlerFailureIsLoggedOnceAndAnswered500WithEmptyBody) {
  // Capturing has to start before the request is sent, or the handler's error line could be
  // missed.
  log::Capture capture("error");
  RawClient client(server_.port());
  client.send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(without_date(client.read_until("\r\n\r\n")),
            "HTTP/1.1 500 Internal Server Error\r\ncontent-length: 0\r\n\r\n");
  // Drops the 500 answer from the received text, so that starts_with() below looks at the second
  // answer only.
  client.clear();
  client.send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");  // the connection goes on
  EXPECT_TRUE(client.read_until("\n\n").starts_with("HTTP/1.1 200 OK\r\n"));
  // Comparing the whole list also fails on a repeated line, and on an error logged for the second
  // request.
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"ERROR quorvane::server: Request handler failed: handler failed"});
}

// Shapes that let two parsers disagree about where a request ends.
TEST_F(Http1, SmugglingShapesAreAnswered400AndClosed) {
  // Each request can be read in two ways. In the first, the body "0\r\n\r\n" is 5 bytes: a reader
  // using Content-Length takes 4 and leaves "\n" as the start of the next request, while a chunked
  // reader takes all 5. Refusing the request and closing the connection avoids having to choose.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Content-Length with Transfer-Encoding",
       "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n"},
      {"Transfer-Encoding with Content-Length",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n"
       "0\r\n\r\n"},
      {"two different Content-Lengths",
       "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"folded line continued with a space",
       "GET /echo HTTP/1.1\r\nHost: h\r\nX-Note: first\r\n second\r\n\r\n"},
      {"folded line continued with a tab",
       "GET /echo HTTP/1.1\r\nHost: h\r\nX-Note: first\r\n\tsecond\r\n\r\n"},
      {"value starting on a folded line", "GET /echo HTTP/1.1\r\nHost: h\r\nX-Note:\r\n second\r\n\r\n"},
      {"folded Transfer-Encoding",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n"},
      {"folded Content-Length", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n 2\r\n\r\nab"},
  };
  for (const auto& [name, request] : cases) {
    RawClient client(server_.port());
    client.send(request);
    const std::string text = client.read_until_close();
    // The prefix is compared without stripping the date, so these header lines must directly
    // follow the status line, in this order.
    EXPECT_TRUE(text.starts_with("HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n"))
        << name << " -> " << text;
    // Rules out that the handler was reached, or that leftover bytes were answered as a further
    // request.
    EXPECT_EQ(text.find("200 OK"), std::string::npos) << name;
    EXPECT_TRUE(client.eof()) << name;
  }
}

TEST_F(Http1, SpacesAroundAFieldValueAreNotFolding) {
  RawClient client(server_.port());
  // Blanks and tabs around a value are trimmed and inner spaces stay. A header with nothing after
  // the colon is kept with an empty value, which is different from a line that continues the
  // previous one.
  client.send("GET /echo HTTP/1.1\r\nHost: h\r\nX-Note:   \t spaced value \t \r\nX-Empty:\r\n\r\n");
  const std::string& text = client.read_until("body-size");
  EXPECT_NE(text.find("header x-note: spaced value\nheader x-empty: \n"), std::string::npos) << text;
}

TEST_F(Http1, MalformedRequestsAreAnswered400AndClosed) {
  // Each entry breaks a different part: the request line, the version, a header without a colon, a
  // chunk size that is not hexadecimal, and lengths that disagree. The chunk case has a valid
  // head, so the error appears only while the body is being read and must still give a 400.
  const std::vector<std::string> requests{
      "GARBAGE\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "GET / HTTP/1.1\r\nno colon here\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
  };
  for (const auto& request : requests) {
    RawClient client(server_.port());
    client.send(request);
    const std::string text = client.read_until_close();
    EXPECT_TRUE(text.starts_with("HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n"))
        << request << " -> " << text;
    EXPECT_TRUE(client.eof()) << request;
  }
}

TEST_F(Http1, OversizedHeadersAreAnswered431AndClosed) {
  RawClient client(server_.port());
  // One header value of 71680 bytes, which must be refused with 431 and not with the general 400.
  client.send("GET /echo HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n");
  const std::string text = client.read_until_close();
  EXPECT_TRUE(text.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << text.substr(0, 80);
  EXPECT_TRUE(client.eof());
}

TEST_F(Http1, DeclaredOversizedBodyReachesTheHandlerUnreadThenCloses) {
  RawClient client(server_.port());
  // The declared 3000000 bytes exceed the limit of 2097152 and the client never sends them, so the
  // answer must be decided from the head. Inviting the body with 100 Continue would be pointless,
  // and the connection has to close because unread body bytes could not be told from a next
  // request.
  client.send("POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3000000\r\n\r\n");
  const std::string text = client.read_until_close();
  EXPECT_TRUE(text.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << text;
  EXPECT_EQ(text.find("100 Continue"), std::string::npos);
  EXPECT_NE(text.find("\r\nconnection: close\r\n"), std::string::npos);
  EXPECT_NE(text.find("over_limit: 1\n"), std::string::npos);
  EXPECT_NE(text.find("body-size: 0\n"), std::string::npos);
  EXPECT_TRUE(client.eof());
}

std::string chunked_body(std::size_t size) {
  std::string body;
  constexpr std::size_t kPiece = 100000;
  for (std::size_t sent = 0; sent < size; sent += kPiece) {
    const std::size_t n = std::min(kPiece, size - sent);
    char line[32];
    // Chunk sizes are hexadecimal. A 64-bit size has at most 16 digits, so with the line break and
    // terminator it fits the 32 bytes.
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    body += line + std::string(n, 'c') + "\r\n";
  }
  return body + "0\r\n\r\n";
}

TEST_F(Http1, ChunkedBodyIsCappedAtTheLimit) {
  struct Case {
    std::size_t size;
    std::string_view expected;
  };
  // The limit itself is still allowed. One byte more sets over_limit, but the handler still gets
  // the first 2097152 bytes, unlike a body whose declared length is too large, which arrives
  // empty.
  const std::vector<Case> cases{
      {kMaxRequestBody, "over_limit: 0\nbody-size: 2097152\n"},
      {kMaxRequestBody + 1, "over_limit: 1\nbody-size: 2097152\n"},
  };
  for (const auto& c : cases) {
    RawClient client(server_.port());
    client.send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
                chunked_body(c.size));
    // "\n\n" ends the echoed summary and cannot match inside the HTTP head, where a carriage
    // return stands between the line feeds. The echoed megabytes need not be awaited.
    EXPECT_NE(client.read_until("\n\n").find(c.expected), std::string::npos)
        << c.size << ": " << client.received();
  }
}

TEST_F(Http1, CurlUploadOverTheLimitGets413) {
  quorvane::test::TempDir dir;
  const auto file = dir.write_file("big", std::string(3 * 1024 * 1024, 'u'));
  // The body goes to /dev/null and -w prints the status code, so standard output holds just the
  // three digits.
  const auto result = run_curl({"-sS", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary",
                                "@" + file.string(), server_.url("/echo")});
  // curl must also finish without an error of its own, although the refusal concerns 3145728 bytes
  // it is about to upload.
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "413");
}

TEST_F(Http1, CurlUploadWithExpectContinueArrivesWhole) {
  quorvane::test::TempDir dir;
  // 1572864 bytes stay below the limit but are enough for curl to add Expect: 100-continue by
  // itself.
  const auto file = dir.write_file("body", std::string(1536 * 1024, 'u'));
  const auto result =
      run_curl({"-sS", "--data-binary", "@" + file.string(), server_.url("/echo")});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("over_limit: 0\nbody-size: 1572864\n"), std::string::npos) << result.out;
}

TEST_F(Http1, ClientLeavingCancelsTheHandler) {
  {
    // The inner block ends the client's lifetime while the handler is still busy, and the check
    // after it sees how the server reacts.
    RawClient client(server_.port());
    client.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    std::this_thread::sleep_for(50ms);  // let the handler start
  }
  EXPECT_TRUE(eventually([&] { return probe_->cancelled == 1; }));
}

TEST_F(Http1, ClientLeavingMidStreamDropsTheBodyStream) {
  {
    RawClient client(server_.port());
    client.send("GET /slow-stream HTTP/1.1\r\nHost: h\r\n\r\n");
    // Waiting for the first piece makes sure the body stream exists before the client goes away.
    EXPECT_NE(client.read_until("first\n").find("first\n"), std::string::npos);
  }
  // Whether the pending next() saw the cancellation or was never entered depends on
  // timing; the stream is dropped either way.
  EXPECT_TRUE(eventually([&] { return probe_->streams_dropped == 1; }));
}

TEST_F(Http1, SlowReaderHoldsBackTheStreamSource) {
  RawClient client(server_.port(), 4096);
  client.send("GET /endless HTTP/1.1\r\nHost: h\r\n\r\n");
  client.read_until("\r\n\r\n");
  // With nobody reading, the source is pulled only until the socket buffers are full.
  std::this_thread::sleep_for(300ms);
  // A copy of the counter, compared again 300 ms later: an equal value means that pulling has
  // stopped, not merely slowed. The bound below then shows that it stopped early.
  const int pulled = probe_->pulls;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(probe_->pulls, pulled);
  EXPECT_LT(pulled, 200);  // 200 chunks of 64 KiB: far more than any socket buffer
  // Closing ends the blocked write, after which the server can let go of the stream.
  client.close();
  EXPECT_TRUE(eventually([&] { return probe_->streams_dropped == 1; }));
}

TEST_F(Http1, IdleAndHalfSentConnectionsDoNotHoldUpOthers) {
  // Both connections live until the end of the test, so one that sent nothing and one that stopped
  // inside a header name are open while the third is answered.
  RawClient idle(server_.port());
  RawClient half(server_.port());
  half.send("GET /echo HTTP/1.1\r\nHo");
  RawClient client(server_.port());
  client.send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(client.read_until("\n\n").find("HTTP/1.1 200 OK\r\n"), std::string::npos);
}

TEST_F(Http1, Http10RequestIsAnsweredAndClosed) {
  RawClient client(server_.port());
  // HTTP/1.0 needs no Host header and does not keep the connection by default. The answer still
  // names HTTP/1.1 in its status line.
  client.send("GET /echo HTTP/1.0\r\n\r\n");
  const std::string text = client.read_until_close();
  EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text;
  EXPECT_NE(text.find("connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(client.eof());
}

TEST_F(Http1, HeadGetsTheHeadWithoutBody) {
  RawClient client(server_.port());
  // The second request is sent along with HEAD so that a body wrongly sent for /big would land
  // between the two answers. HEAD still announces the 3145728 bytes a GET would get, and 204 has
  // no content-length at all.
  client.send("HEAD /big HTTP/1.1\r\nHost: h\r\n\r\nGET /no-content HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string expected = head_of("HTTP/1.1 200 OK", 3 * 1024 * 1024) + "HTTP/1.1 204 No Content\r\n\r\n";
  std::string text = client.read_until("No Content\r\n");
  // The marker is not expected to arrive, so this waits out the 300 ms and gathers stray bytes,
  // which the next line then picks up.
  client.read_until("\r\n\r\nX", 300ms);  // anything that wrongly follows
  text = client.received();
  const auto second = text.find("HTTP/1.1 204");
  ASSERT_NE(second, std::string::npos) << text;
  // Each answer carries its own date line, so the text is cut at the second status line and both
  // parts are stripped separately.
  EXPECT_EQ(without_date(text.substr(0, second)) + without_date(text.substr(second)), expected);
}

}  // namespace
}  // namespace quorvane::http::test

// HTTP/2 (cleartext, prior knowledge) side of the transport: curl and nghttp for what
// users see, a small nghttp2 client session for resets, flow control and concurrency.

#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include <map>

#include "http_fixture.hpp"
#include "log/log.hpp"

namespace quorvane::http::test {
namespace {

// An HTTP/2 client over RawClient, driven step by step by the test.
class H2Client {
 public:
  // Entries of streams_ are made on first access, so an empty status means that no response head
  // has arrived yet.
  struct Stream {
    std::string status;
    std::string body;
    bool closed = false;
    // Zero is also the value before the close, so it says something only once closed is true.
    std::uint32_t error_code = 0;
  };

  // The session takes `this` as its user pointer, so the object has to stay at one address; the
  // non-copyable raw_ member ensures that. Callbacks and options can be deleted at once because
  // the session keeps its own copy.
  explicit H2Client(std::uint16_t port, bool update_windows = true) : raw_(port) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // With the option set, nghttp2 sends no WINDOW_UPDATE by itself, and the server can send only
    // the initial 65535 bytes of body.
    nghttp2_option_set_no_auto_window_update(option, update_windows ? 0 : 1);
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    // A client has to open with its SETTINGS; nghttp2 puts the connection preface in front of them
    // when flush() collects the output.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    flush();
  }
  ~H2Client() { nghttp2_session_del(session_); }

  // Returns the stream id, which the test then passes to stream() and reset(). Client ids are odd,
  // so the first two calls give 1 and 3.
  std::int32_t get(const std::string& path) {
    const std::array<std::pair<std::string_view, std::string_view>, 4> fields{{
        {":method", "GET"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}}};
    std::array<nghttp2_nv, 4> nva{};
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // The casts only satisfy the non-const pointers of nghttp2_nv. With no copy-avoiding flags
      // set, nghttp2 copies names and values during the submit, so the views may end with this
      // call.
      nva[i] = nghttp2_nv{(std::uint8_t*)fields[i].first.data(), (std::uint8_t*)fields[i].second.data(),
                          fields[i].first.size(), fields[i].second.size(), NGHTTP2_NV_FLAG_NONE};
    }
    // No data provider is given, so the HEADERS frame also ends the request.
    const auto id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    flush();
    return id;
  }
  void reset(std::int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    flush();
  }
  // Exchanges frames until `done` holds or time runs out.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      // Checking eof() here loses nothing: a read that finds the end brings no bytes, and those of
      // earlier reads have already gone through the session.
      if (std::chrono::steady_clock::now() > deadline || raw_.eof()) return false;
      // Waiting in slices of at most 20 ms lets `done` and the deadline be checked again even when
      // the server is silent.
      const std::string bytes = raw_.take(20ms);
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      // Receiving only queues replies such as SETTINGS acknowledgements and window updates; they
      // reach the server through this flush.
      flush();
    }
    return true;
  }
  // An unknown id gets an empty entry, so a test may ask before any frame has come. References
  // stay valid while other streams are added, as the container is a std::map.
  Stream& stream(std::int32_t id) { return streams_[id]; }
  void close() { raw_.close(); }

 private:
  void flush() {
    const std::uint8_t* data = nullptr;
    // The bytes behind `data` belong to the session and last only until the next mem_send, so they
    // are sent inside the loop. Zero means nothing is left and a negative value is an error; both
    // end it.
    for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;) {
      raw_.send(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)));
    }
  }
  // nghttp2 calls plain C functions, so the callbacks are static and get their client back from
  // the user pointer given to the constructor.
  static H2Client& self(void* user) { return *static_cast<H2Client*>(user); }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                       std::uint8_t, void* user) {
    if (std::string_view((const char*)name, name_size) == ":status") {
      self(user).streams_[frame->hd.stream_id].status.assign((const char*)value, value_size);
    }
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t size, void* user) {
    self(user).streams_[id].body.append((const char*)data, size);
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user) {
    auto& stream = self(user).streams_[id];
    stream.closed = true;
    stream.error_code = error_code;
    return 0;
  }

  RawClient raw_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
};

// Each test gets a new fixture, so the probe's counters start at zero and exact counts can be
// expected. The server runs with the default limits here.
class H2 : public ::testing::Test {
 protected:
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  TestServer server_{make_test_handler(probe_)};
};

// The last argument must be a path, which is replaced by the full URL, so `args` may not be empty.
// The -w format adds a line such as "200 1.1" after the body.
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
    // Cuts off " 1.1" (4 characters) and " 2" (2 characters), leaving body and status code to be
    // compared.
    EXPECT_EQ(h1.out.substr(0, h1.out.size() - 4), h2.out.substr(0, h2.out.size() - 2)) << args.back();
  }
}

TEST_F(H2, CompleteBodyCarriesContentLength) {
  const auto result = run_curl({"-sS", "-D", "-", "-o", "/dev/null", "--http2-prior-knowledge",
                                server_.url("/big")});
  ASSERT_EQ(result.status, 0) << result.err;
  // 3 MiB is 3 * 1024 * 1024 = 3145728 bytes.
  EXPECT_NE(result.out.find("content-length: 3145728\r\n"), std::string::npos) << result.out;
}

TEST_F(H2, StreamedBodyArrivesAsOneDataFramePerChunk) {
  quorvane::test::ProcessOptions options;
  options.binary = "/usr/bin/nghttp";
  options.args = {"-v", server_.url("/stream")};
  const auto result = quorvane::test::run_process(std::move(options), 20s);
  ASSERT_EQ(result.status, 0) << result.err;
  std::size_t frames = 0;
  // Each chunk, such as "chunk 1\n", is 8 bytes long, so a frame that merged two would show length
  // 16 and not be counted.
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
  // 92 is curl's exit status for an HTTP/2 stream error.
  EXPECT_EQ(curl.status, 92) << curl.err;
  H2Client client(server_.port());
  const auto id = client.get("/abort");
  ASSERT_TRUE(client.run_until([&] { return client.stream(id).closed; }));
  EXPECT_EQ(client.stream(id).body, "partial\n");
  EXPECT_EQ(client.stream(id).error_code, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
}

TEST_F(H2, UploadIsCappedAtTheLimit) {
  struct Case {
    std::size_t size;
    std::string_view expected;
  };
  // /echo repeats bodies of at most 1024 bytes only, so here its text ends with the blank line and
  // the third newline comes from -w. The second case sends 1000 bytes too many: the size stays at
  // the cap and the status becomes 413.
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
  // The later request finishes while the earlier one is still held at its gate; if streams were
  // served in turn, this wait would time out.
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
  // A condition that never holds turns run_until into 100 ms of plain frame exchange. /slow counts
  // a cancellation only once it is inside its wait.
  client.run_until([] { return false; }, 100ms);  // the handler is waiting now
  client.reset(slow);
  EXPECT_TRUE(eventually([&] { return probe_->cancelled == 1; }));
  const auto echo = client.get("/echo");
  ASSERT_TRUE(client.run_until([&] { return client.stream(echo).closed; }));
  EXPECT_EQ(client.stream(echo).status, "200");
}

TEST_F(H2, ClientResetMidStreamDropsTheBodyStream) {
  H2Client client(server_.port());
  const auto id = client.get("/slow-stream");
  ASSERT_TRUE(client.run_until([&] { return client.stream(id).body == "first\n"; }));
  client.reset(id);
  // The scripted wait lasts 30 s and eventually() gives up after 5 s, so the drop cannot come from
  // the script running out.
  EXPECT_TRUE(eventually([&] { return probe_->streams_dropped == 1; }));
}

// Leaving the inner block destroys the client and closes its socket without resetting the streams,
// so both handlers must learn of the loss from the connection itself.
TEST_F(H2, ConnectionLossCancelsEveryHandler) {
  {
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
  // One chunk is 65536 bytes, a byte more than the window, so not even the first can arrive whole.
  EXPECT_LE(client.stream(id).body.size(), 65535u);
  client.close();
  EXPECT_TRUE(eventually([&] { return probe_->streams_dropped == 1; }));
}

TEST_F(H2, HandlerFailureIsLoggedOnceAndAnswered500WithEmptyBody) {
  // Has to exist before the request is made, so that the error line falls within its lifetime.
  log::Capture capture("error");
  H2Client client(server_.port());
  const auto failing = client.get("/throw");
  const auto echo = client.get("/echo");
  ASSERT_TRUE(client.run_until([&] { return client.stream(failing).closed && client.stream(echo).closed; }));
  EXPECT_EQ(client.stream(failing).status, "500");
  // The client sees a normal end of stream with code 0, not a reset, and the /echo request on the
  // same connection is still answered.
  EXPECT_EQ(client.stream(failing).body, "");
  EXPECT_EQ(client.stream(failing).error_code, 0U);
  EXPECT_EQ(client.stream(echo).status, "200");
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"ERROR quorvane::server: Request handler failed: handler failed"});
}

TEST_F(H2, ProtocolViolationGetsGoawayAndClose) {
  RawClient client(server_.port());
  using namespace std::string_literals;
  // Preface, empty SETTINGS, then a DATA frame on stream 0 (forbidden).
  client.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"s + "\0\0\0\x04\0\0\0\0\0"s + "\0\0\x01\0\0\0\0\0\0x"s);
  const std::string bytes = client.read_until_close();
  EXPECT_TRUE(client.eof());
  bool goaway = false;
  // Steps from frame to frame: a 9-byte header with the length in its first three bytes and the
  // type in the fourth. An empty SETTINGS frame moves `at` by 9, a GOAWAY with 8 bytes of payload
  // by 17.
  for (std::size_t at = 0; at + 9 <= bytes.size();) {
    const std::size_t length = (std::uint8_t(bytes[at]) << 16) | (std::uint8_t(bytes[at + 1]) << 8) |
                               std::uint8_t(bytes[at + 2]);
    goaway = goaway || bytes[at + 3] == '\x07';
    at += 9 + length;
  }
  EXPECT_TRUE(goaway);
}

TEST_F(H2, IdleConnectionDoesNotHoldUpOthers) {
  RawClient idle(server_.port());
  // Sends the preface but no SETTINGS and stays open while curl is served on a second connection.
  idle.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  const auto result = curl_both(server_, true, {"/echo"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.ends_with("200 2"));
}

}  // namespace
}  // namespace quorvane::http::test

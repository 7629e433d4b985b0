// What a client can make the transport hold: framing bounded like the header (chunk
// extensions, trailers), transfer codings other than chunked refused, the body budget
// over both protocols, HTTP/2's per-connection share of it, and the connection count.

#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include "http/connection.hpp"
#include "http_fixture.hpp"
#include "http_h2_client.hpp"

namespace quorvane::http::test {
namespace {

std::string chunked_request(std::string_view path, std::string_view chunks) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
         std::string(chunks);
}

// `count` trailer fields of `size` bytes each (as lines: name, ": ", value, CRLF).
std::string trailer_fields(std::size_t count, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "x-t" + std::to_string(i);
    out += name + ": " + std::string(size - name.size() - 4, 'v') + "\r\n";
  }
  return out;
}

std::string repeated(std::string_view text, std::size_t count) {
  std::string out;
  out.reserve(text.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += text;
  return out;
}

const std::string kExt4K = ";e=" + std::string(detail::kMaxChunkExtension - 3, 'x');

class Framing : public ::testing::Test {
 protected:
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  TestServer server_{make_test_handler(probe_)};
};

TEST_F(Framing, HostileChunkedFramingIsRefusedAndClosedOverHttp1) {
  struct Case {
    std::string name;
    std::string request;
    std::string_view status_line;
  };
  const std::vector<Case> cases{
      {"extension of exactly 4 KiB", chunked_request("/echo", "3" + kExt4K + "\r\nabc\r\n0\r\n\r\n"),
       "HTTP/1.1 200 OK\r\n"},
      {"extension one byte over", chunked_request("/echo", "3" + kExt4K + "x\r\nabc\r\n0\r\n\r\n"),
       "HTTP/1.1 400 Bad Request\r\n"},
      {"last chunk's extension over", chunked_request("/echo", "3\r\nabc\r\n0" + kExt4K + "x\r\n\r\n"),
       "HTTP/1.1 400 Bad Request\r\n"},
      {"endless chunk line", chunked_request("/echo", "3;e=" + std::string(1024 * 1024, 'x')),
       "HTTP/1.1 400 Bad Request\r\n"},
      {"trailers under the header limit",
       chunked_request("/echo", "3\r\nabc\r\n0\r\n" + trailer_fields(60, 1000) + "\r\n"), "HTTP/1.1 200 OK\r\n"},
      {"trailers over the header limit",
       chunked_request("/echo", "3\r\nabc\r\n0\r\n" + trailer_fields(70, 1000) + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"one endless trailer line", chunked_request("/echo", "3\r\nabc\r\n0\r\nx-t: " + std::string(1024 * 1024, 'v')),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"200k tiny trailer fields", chunked_request("/echo", "0\r\n" + repeated("a:b\r\n", 200000) + "\r\n"),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"gzip, chunked",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"chunked twice in one field",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"identity", "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"two Transfer-Encoding fields",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"chunked in capitals", "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    RawClient client(server_.port());
    client.send(c.request);
    const bool refused = !c.status_line.starts_with("HTTP/1.1 200");
    const std::string text = refused ? client.read_until_close() : client.read_until("body-size");
    EXPECT_TRUE(text.starts_with(c.status_line)) << c.name << " -> " << text.substr(0, 120);
    if (refused) {
      EXPECT_NE(text.find("\r\nconnection: close\r\n"), std::string::npos) << c.name;
      EXPECT_TRUE(client.eof()) << c.name;
    } else {
      EXPECT_NE(text.find("body-size: 3\n\nabc"), std::string::npos) << c.name << " -> " << text;
    }
  }
  // Still serving.
  RawClient after(server_.port());
  after.send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(after.read_until("body-size").starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(Framing, Http2TrailersOverTheHeaderLimitResetTheStreamUnhandled) {
  struct Case {
    std::string name;
    H2Client::Fields trailers;
    bool answered;
  };
  const auto fields = [](std::size_t count) {
    H2Client::Fields out;
    for (std::size_t i = 0; i < count; ++i) out.emplace_back("x-t" + std::to_string(i), std::string(1000, 'v'));
    return out;
  };
  const std::vector<Case> cases{{"under the limit", fields(50), true}, {"over the limit", fields(100), false}};
  for (const auto& c : cases) {
    const int handled_before = probe_->handled;
    H2Client client(server_.port());
    const auto id = client.post("/echo", "abc", true, c.trailers);
    const bool closed = client.run_until([&] { return client.stream(id).closed; });
    ASSERT_TRUE(closed) << c.name;
    EXPECT_EQ(client.stream(id).status, c.answered ? "200" : "") << c.name;
    EXPECT_EQ(client.stream(id).error_code == 0, c.answered) << c.name;
    EXPECT_EQ(probe_->handled - handled_before, c.answered ? 1 : 0) << c.name;
    // The connection goes on.
    const auto next = client.get("/echo");
    ASSERT_TRUE(client.run_until([&] { return client.stream(next).closed; })) << c.name;
    EXPECT_EQ(client.stream(next).status, "200") << c.name;
  }
}

TEST_F(Framing, Http2AuthorityReachesTheRequest) {
  H2Client client(server_.port());
  const auto id = client.get("/authority", "Localhost:8080");
  ASSERT_TRUE(client.run_until([&] { return client.stream(id).closed; }));
  EXPECT_EQ(client.stream(id).body, "Localhost:8080");
  RawClient h1(server_.port());
  h1.send("GET /authority HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(h1.read_until("\r\n\r\n-").ends_with("\r\n\r\n-"));
}

// A process-wide budget of 1 MiB: one request holding 800 KiB leaves no room for
// another 300 KiB body on either protocol; requests without a body go on.
class Budget : public ::testing::Test {
 protected:
  Admission admission() {
    Admission out;
    out.bodies = bodies_;
    out.busy.headers.push_back({"content-type", "text/plain"});
    out.busy.body = std::string("busy");
    return out;
  }
  void hold_800k() {
    holder_.send("POST /hold HTTP/1.1\r\nHost: h\r\nContent-Length: 819200\r\n\r\n" + std::string(819200, 'h'));
    ASSERT_TRUE(eventually([&] { return probe_->handled == 1; }));
    EXPECT_EQ(bodies_->in_use(), 819200U);
  }

  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  std::shared_ptr<BodyBudget> bodies_ = std::make_shared<BodyBudget>(1024 * 1024);
  TestServer server_{make_test_handler(probe_), {}, admission()};
  RawClient holder_{server_.port()};
};

TEST_F(Budget, Http1BodyPastTheBudgetIsAnswered503UnreadAndClosed) {
  hold_800k();
  const std::string body(300 * 1024, 'b');
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases{
      {"declared length with 100-continue",
       "POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 307200\r\n\r\n"},
      {"declared length, body sent", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 307200\r\n\r\n" + body},
      {"chunked", chunked_request("/echo", "4b000\r\n" + body + "\r\n0\r\n\r\n")},
  };
  for (const auto& c : cases) {
    RawClient client(server_.port());
    client.send(c.request);
    const std::string text = client.read_until_close();
    EXPECT_EQ(without_date(text),
              "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain\r\nretry-after: 1\r\n"
              "content-length: 4\r\nconnection: close\r\n\r\nbusy")
        << c.name;
    EXPECT_EQ(text.find("100 Continue"), std::string::npos) << c.name;
  }
  EXPECT_EQ(probe_->handled, 1);  // none of them reached the handler
  RawClient small(server_.port());
  small.send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(small.read_until("body-size").starts_with("HTTP/1.1 200 OK\r\n"));

  probe_->release = true;
  EXPECT_TRUE(holder_.read_until("body-size: 819200").starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(eventually([&] { return bodies_->in_use() == 0; }));
  RawClient again(server_.port());
  again.send(cases[1].request);
  EXPECT_TRUE(again.read_until("body-size: 307200").starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(eventually([&] { return bodies_->in_use() == 0; }));
}

TEST_F(Budget, Http2BodyPastTheBudgetIsAnswered503) {
  hold_800k();
  H2Client client(server_.port());
  const auto refused = client.post("/echo", std::string(300 * 1024, 'b'));
  ASSERT_TRUE(client.run_until([&] { return client.stream(refused).closed; }));
  EXPECT_EQ(client.stream(refused).status, "503");
  EXPECT_EQ(client.stream(refused).body, "busy");
  EXPECT_EQ(probe_->handled, 1);
  const auto small = client.get("/echo");
  ASSERT_TRUE(client.run_until([&] { return client.stream(small).closed; }));
  EXPECT_EQ(client.stream(small).status, "200");
  probe_->release = true;
  ASSERT_TRUE(eventually([&] { return bodies_->in_use() == 0; }));
}

// Without a process budget, one HTTP/2 connection still holds at most 16 MiB of
// unfinished bodies: nine unfinished 2 MiB uploads do not fit, so at least one is
// refused (the client interleaves their frames: which ones is its choice).
TEST(H2ConnectionBudget, UnfinishedBodiesOfOneConnectionAreBounded) {
  auto probe = std::make_shared<Probe>();
  TestServer server(make_test_handler(probe));
  H2Client client(server.port());
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(client.post("/echo", std::string(kMaxRequestBody, 'u'), false));
  const auto refused = [&] {
    return std::ranges::count_if(ids, [&](std::int32_t id) { return client.stream(id).status == "503"; });
  };
  ASSERT_TRUE(client.run_until([&] { return refused() > 0; }, 10s));
  EXPECT_EQ(probe->handled, 0);
  // Another connection has its own share.
  H2Client other(server.port());
  const auto id = other.post("/echo", "abc");
  ASSERT_TRUE(other.run_until([&] { return other.stream(id).closed; }));
  EXPECT_EQ(other.stream(id).status, "200");
}

// At the connection limit accepting waits: a third connection is answered only once
// one of the two held ones closes.
TEST(ConnectionLimit, AcceptingPausesAtTheLimitAndResumes) {
  auto probe = std::make_shared<Probe>();
  Admission admission;
  admission.connections = std::make_shared<ConnectionCount>(2);
  TestServer server(make_test_handler(probe), {}, std::move(admission));
  auto first = std::make_unique<RawClient>(server.port());
  RawClient second(server.port());
  first->send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(first->read_until("body-size").starts_with("HTTP/1.1 200 OK\r\n"));
  second.send("G");  // half a request: still open
  RawClient third(server.port());
  ASSERT_TRUE(third.connected());  // queued by the kernel
  third.send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(third.take(300ms), "");
  first.reset();
  EXPECT_TRUE(third.read_until("body-size").starts_with("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
}  // namespace quorvane::http::test

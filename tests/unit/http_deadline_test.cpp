// Connection deadlines on both protocols, with deadlines of a few hundred
// milliseconds: stalled clients are closed at theirs while others are served, and
// work that makes progress is never cut.

#include <gtest/gtest.h>

#include "http_fixture.hpp"

namespace quorvane::http::test {
namespace {

using namespace std::string_literals;

// The value sits between two timings of /paced, which sends eight chunks 100 ms apart: longer than
// one gap, so each chunk counts as progress, but shorter than the whole stream of about 800 ms.
// Moving it outside that range would empty the two LongerThanEveryDeadline tests of meaning.
constexpr auto kShort = std::chrono::milliseconds(300);

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The s suffix matters: built from a plain literal, the string would end at the first zero byte.
// These nine bytes are a bare frame header: length 0, type 4, no flags, stream 0.
const std::string kEmptySettings = "\0\0\0\x04\0\0\0\0\0"s;
// HEADERS on stream 1 (GET, http, path "/", from the HPACK static table) without
// END_STREAM: a request whose end never comes.
const std::string kUnfinishedGet = "\0\0\x03\x01\x04\0\0\0\x01\x82\x86\x84"s;

class Deadlines : public ::testing::Test {
 protected:
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  // Declared after probe_ because members are initialised in order and the handler copies that
  // pointer. All three limits are equal, so a test need not know which one fires.
  TestServer server_{make_test_handler(probe_), ConnectionLimits{kShort, kShort, kShort}};

  // The marker cannot match inside the head, where lines end in CRLF; it first appears after the
  // body-size line of /echo.
  void expect_served() {
    RawClient client(server_.port());
    client.send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(client.read_until("\n\n").starts_with("HTTP/1.1 200 OK\r\n"));
  }
};

// All clients are opened before the first wait, so their deadlines run side by side and the test
// lasts about one deadline, not five.
TEST_F(Deadlines, StalledHttp1ClientsAreClosedWithNothingSentWhileOthersAreServed) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"nothing sent", ""},
      {"half a request head", "GET /echo HTTP/1.1\r\nHo"},
      {"head without its body", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"},
      {"chunked body without its end", "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
      {"half the HTTP/2 preface", "PRI * HTTP/2.0\r\n"},
  };
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (const auto& [name, bytes] : cases) {
    stalled.push_back(std::make_unique<RawClient>(server_.port()));
    stalled.back()->send(bytes);
  }
  expect_served();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(stalled[i]->read_until_close(), "") << cases[i].first;
    // An empty result alone proves little, since read_until_close also returns when its own 5 s
    // limit passes; eof() shows that the server really closed.
    EXPECT_TRUE(stalled[i]->eof()) << cases[i].first;
  }
  expect_served();
}

TEST_F(Deadlines, KeptAliveHttp1ConnectionIsClosedWhenIdle) {
  RawClient client(server_.port());
  client.send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string answer = client.read_until("\n\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
  // read_until_close returns the whole buffer, the first answer included, so equality means that
  // no byte followed it.
  EXPECT_EQ(client.read_until_close(), answer);  // nothing more, then the close
  EXPECT_TRUE(client.eof());
}

TEST_F(Deadlines, Http1StreamLongerThanEveryDeadlineCompletesAndTheConnectionGoesOn) {
  RawClient client(server_.port());
  client.send("GET /paced HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(client.read_until("0\r\n\r\n").find("tick 8\n\r\n0\r\n\r\n"), std::string::npos);
  // Without this the next starts_with would look at the head of the /paced answer and pass on it.
  client.clear();
  client.send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(client.read_until("\n\n").starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(Deadlines, Http1ClientThatTakesNothingIsCutAtTheSendDeadline) {
  // The small receive buffer, never read, soon fills and blocks the server's writes. The stream
  // has no end of its own, so its destruction shows that the server gave up.
  RawClient client(server_.port(), 4096);
  client.send("GET /endless HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(eventually([&] { return probe_->streams_dropped == 1; }));
  expect_served();
}

TEST_F(Deadlines, StalledH2ClientsGetGoawayAndAreClosed) {
  struct Case {
    std::string name;
    std::string bytes;
    std::uint32_t code;
  };
  const std::vector<Case> cases{
      {"preface without SETTINGS", kPreface, 0x4},  // SETTINGS_TIMEOUT
      {"no stream opened", kPreface + kEmptySettings, 0x0},
      {"request that never ends", kPreface + kEmptySettings + kUnfinishedGet, 0x0},
  };
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (const auto& one : cases) {
    stalled.push_back(std::make_unique<RawClient>(server_.port()));
    stalled.back()->send(one.bytes);
  }
  expect_served();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string bytes = stalled[i]->read_until_close();
    EXPECT_TRUE(stalled[i]->eof()) << cases[i].name;
    // Code 0 is NO_ERROR: running out of time with no stream, or with an unfinished request, is an
    // orderly shutdown, not a protocol error.
    EXPECT_EQ(goaway_code(bytes), std::optional(cases[i].code)) << cases[i].name;
  }
}

TEST_F(Deadlines, H2StreamLongerThanEveryDeadlineCompletes) {
  const auto result = run_curl({"-sS", "--http2-prior-knowledge", server_.url("/paced")});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.ends_with("tick 7\ntick 8\n")) << result.out;
}

TEST(DeadlinesOff, ZeroLeavesStalledAndIdleConnectionsOpen) {
  auto probe = std::make_shared<Probe>();
  TestServer server(make_test_handler(probe), ConnectionLimits{{}, {}, {}});
  RawClient half(server.port());
  half.send("GET /echo HTTP/1.1\r\nHo");
  RawClient idle(server.port());
  idle.send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(idle.read_until("\n\n").starts_with("HTTP/1.1 200 OK\r\n"));
  idle.clear();
  // Waits 900 ms, three times the deadline of the other tests. The idle connection goes unused for
  // the same time, so one wait covers both.
  EXPECT_EQ(half.take(3 * kShort), "");
  EXPECT_FALSE(half.eof());
  idle.send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(idle.read_until("\n\n").starts_with("HTTP/1.1 200 OK\r\n"));
  // Completes the header cut after "Ho", which shows that the server kept the first half.
  half.send("st: h\r\n\r\n");
  EXPECT_TRUE(half.read_until("\n\n").starts_with("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
}  // namespace quorvane::http::test

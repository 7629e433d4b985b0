// HttpClient::stream against the fake server: the head before the body, chunks as
// they arrive, backpressure, and the ways a body can break.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/curl_client.hpp"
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

// What a consumer saw: the chunks in order, then the end or the failure.
struct Drained {
  std::vector<std::string> chunks;
  // Empty after a clean end. When it is set, the chunks read before the failure are still kept.
  std::optional<HttpError> error;
  // Where one chunk ends and the next begins depends on how the bytes arrive, so most checks
  // compare the joined text.
  std::string joined() const {
    std::string all;
    for (const auto& chunk : chunks) all += chunk;
    return all;
  }
};

// Borrows the body: the caller must keep it alive until this coroutine has finished, which the
// callers do by holding the response in their own frame.
asio::awaitable<Drained> drain(ChunkSource* body) {
  Drained out;
  for (;;) {
    auto chunk = co_await body->next();
    // next() has three results: an error, an empty optional for the end, or a chunk. The error
    // must be tested first, because the optional exists only on success.
    if (!chunk) {
      out.error = chunk.error();
      co_return out;
    }
    if (!*chunk) co_return out;
    out.chunks.push_back(std::move(**chunk));
  }
}

// Streams from the url and reads the body to its end: the status and what was read.
asio::awaitable<std::pair<int, Drained>> stream_and_drain(HttpClient& client, std::string url) {
  // A failure before the head is thrown, since no status exists to return; a failure within the
  // body comes back in Drained.
  auto response = co_await client.stream(post_to(std::move(url)));
  if (!response) throw std::runtime_error(response.error().message);
  Drained drained = co_await drain(response->body.get());
  co_return std::pair{response->head.status, std::move(drained)};
}

TEST(CurlClientStream, HeadArrivesBeforeAnyBody) {
  fake::FakeServer server;
  // The first piece waits at the gate "go", which is opened only after the head has been checked.
  // If stream() waited for body bytes, neither side could go on and the call would run into its
  // time limit.
  server.on("/sse", fake::Responder::stream(200, {{"data: 1\n\n", 0ms, "go"}, {"data: [DONE]\n\n"}}));
  auto client = make_client();
  // The lambda is kept in a named variable because the coroutine uses its captures after the call
  // expression has ended.
  auto task = [&]() -> asio::awaitable<Drained> {
    auto response = co_await client->stream(post_to(server.url("/sse")));
    if (!response) throw std::runtime_error(response.error().message);
    EXPECT_EQ(response->head.status, 200);
    EXPECT_EQ(response->head.header("content-type"), "text/event-stream");
    server.open_gate("go");  // only now may the server send the body
    co_return co_await drain(response->body.get());
  };
  const Drained drained = run(task());
  EXPECT_FALSE(drained.error);
  EXPECT_EQ(drained.joined(), "data: 1\n\ndata: [DONE]\n\n");
}

TEST(CurlClientStream, FirstChunkArrivesWhileServerStillSends) {
  fake::FakeServer server;
  server.on("/sse", fake::Responder::stream(200, {{"data: 1\n\n"},
                                                 {"data: 2\n\n", 0ms, "second"},
                                                 {"data: 3\n\n", 50ms},
                                                 {"data: [DONE]\n\n", 20ms}}));
  auto client = make_client();
  auto task = [&]() -> asio::awaitable<std::pair<std::string, Drained>> {
    auto response = co_await client->stream(post_to(server.url("/sse")));
    if (!response) throw std::runtime_error(response.error().message);
    auto first = co_await response->body->next();
    // Either an error or an early end would leave no chunk to move out below.
    if (!first || !*first) throw std::runtime_error("no first chunk");
    // The server could not have sent the second piece before this point, so the first chunk was
    // delivered in the middle of the answer. It also makes the exact comparison of that chunk
    // below reliable.
    server.open_gate("second");
    Drained rest = co_await drain(response->body.get());
    co_return std::pair{std::move(**first), std::move(rest)};
  };
  const auto [first, rest] = run(task());
  EXPECT_EQ(first, "data: 1\n\n");
  EXPECT_FALSE(rest.error);
  EXPECT_EQ(rest.joined(), "data: 2\n\ndata: 3\n\ndata: [DONE]\n\n");
}

// As with post, an error status is no failure: the caller gets the head and reads the error text
// from the body.
TEST(CurlClientStream, ErrorStatusStreamsItsBody) {
  fake::FakeServer server;
  server.on("/sse", fake::Responder::whole(401, R"({"error":"bad key"})"));
  auto client = make_client();
  const auto [status, drained] = run(stream_and_drain(*client, server.url("/sse")));
  EXPECT_EQ(status, 401);
  EXPECT_FALSE(drained.error);
  EXPECT_EQ(drained.joined(), R"({"error":"bad key"})");
}

// The limit of 1 s covers the body as well as the head. The 9 bytes that arrived are handed over
// first, and then next() reports the timeout.
TEST(CurlClientStream, StallMidBodyTimesOutAfterTheHead) {
  fake::FakeServer server;
  server.on("/sse", fake::Responder::stall_mid_body("data: 1\n\n", 1000));
  auto client = make_client(1s);
  const auto [status, drained] = run(stream_and_drain(*client, server.url("/sse")));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(drained.joined(), "data: 1\n\n");
  ASSERT_TRUE(drained.error);
  EXPECT_EQ(drained.error->kind, Kind::Timeout);
}

// A connection closed early must not look like a normal end, or a reader would take a truncated
// stream for a complete one.
TEST(CurlClientStream, BodyCutMidwayEndsWithBodyError) {
  fake::FakeServer server;
  server.on("/sse", fake::Responder::cut_body("data: 1\n\n", 1000));
  auto client = make_client();
  auto task = [&]() -> asio::awaitable<Drained> {
    auto response = co_await client->stream(post_to(server.url("/sse")));
    if (!response) throw std::runtime_error(response.error().message);
    co_return co_await drain(response->body.get());
  };
  const Drained drained = run(task());
  EXPECT_EQ(drained.joined(), "data: 1\n\n");
  ASSERT_TRUE(drained.error);
  EXPECT_EQ(drained.error->kind, Kind::Body);
}

// Without a head there is no body to read from, so the error comes from stream() itself.
TEST(CurlClientStream, FailureBeforeTheHeadIsReturnedByStream) {
  auto client = make_client();
  auto result = run(client->stream(post_to("http://127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/sse")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Connect);
}

TEST(CurlClientStream, SlowReaderKeepsTheBufferBounded) {
  fake::FakeServer server;
  const std::size_t size = 50 * 1024 * 1024;
  fake::Responder responder = fake::Responder::large(size);
  // With chunked framing the client is not told the size, so it cannot plan its buffer around the
  // 50 MiB.
  responder.framing = fake::Responder::Framing::Chunked;
  server.on("/big", responder);
  // The mark is reached through free functions and not through a client, so it is reset to drop
  // what earlier streams left in it.
  reset_stream_buffer_high_water();
  auto client = make_client(120s);
  auto task = [&]() -> asio::awaitable<std::size_t> {
    auto response = co_await client->stream(post_to(server.url("/big")));
    if (!response) throw std::runtime_error(response.error().message);
    // Read nothing until the client has filled its buffer (bounded wait).
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Waits at most 1000 times 10 ms, about 10 s, for the buffer to become half full. Awaiting a
    // timer lets the loop carry on with the transfer; sleeping in the thread would stop it.
    for (int i = 0; i < 1000 && stream_buffer_high_water() < kStreamBufferBytes / 2; ++i) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    std::size_t received = 0;
    for (;;) {
      auto chunk = co_await response->body->next();
      if (!chunk) throw std::runtime_error(chunk.error().message);
      if (!*chunk) co_return received;
      // Samples the first byte of each chunk and then one in 4099, which is cheaper than comparing
      // all 50 MiB. The expected byte depends on the offset in the whole body: in a chunk that
      // starts at 10000, index 4099 is offset 14099.
      for (std::size_t i = 0; i < (*chunk)->size(); i += 4099) {
        if ((**chunk)[i] != fake::FakeServer::filler_byte(received + i)) throw std::runtime_error("bytes out of order");
      }
      received += (*chunk)->size();
    }
  };
  EXPECT_EQ(run(task()), size);
  // Without this lower bound the next check would pass even if the buffer had hardly been used.
  EXPECT_GE(stream_buffer_high_water(), kStreamBufferBytes / 2);
  // The 16 KiB on top leave room for one more write from curl, which by default hands over at most
  // that much at a time.
  EXPECT_LE(stream_buffer_high_water(), kStreamBufferBytes + 16 * 1024);
}

TEST(CurlClientStream, DestroyingTheBodyClosesTheConnection) {
  fake::FakeServer server;
  server.on("/sse", fake::Responder::stream(200, {{"data: 1\n\n"}, {"data: 2\n\n", 0ms, "never"}}));
  auto client = make_client();
  auto task = [&]() -> asio::awaitable<std::string> {
    auto response = co_await client->stream(post_to(server.url("/sse")));
    if (!response) throw std::runtime_error(response.error().message);
    auto first = co_await response->body->next();
    if (!first || !*first) throw std::runtime_error("no first chunk");
    // The chunk is a string of its own, so it can still be returned after the body is gone. The
    // gate "never" stays shut, so the server has not finished its answer and the close must come
    // from the client.
    response->body.reset();
    co_return std::move(**first);
  };
  EXPECT_EQ(run(task()), "data: 1\n\n");
  EXPECT_TRUE(server.wait_for_client_close(1, 5s));
}

// The cap is inclusive: 65536 bytes with a cap of 65536 are read whole.
TEST(ReadToEnd, BodyUpToTheCapIsReadWhole) {
  fake::FakeServer server;
  server.on("/exact", fake::Responder::large(64 * 1024));
  auto client = make_client();
  auto task = [&]() -> asio::awaitable<std::expected<std::string, HttpError>> {
    auto response = co_await client->stream(post_to(server.url("/exact")));
    if (!response) throw std::runtime_error(response.error().message);
    co_return co_await read_to_end(std::move(response->body), 64 * 1024);
  };
  const auto body = run(task());
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(body->size(), 64U * 1024);
}

TEST(ReadToEnd, BodyOverTheCapFailsThereAndTheConnectionIsClosed) {
  fake::FakeServer server;
  // A byte over the cap, then nothing: reading to the end would wait for the limit.
  server.on("/over", fake::Responder::stall_mid_body(std::string(64 * 1024 + 1, 'x'), 64 << 20));
  auto client = make_client();
  auto task = [&]() -> asio::awaitable<std::expected<std::string, HttpError>> {
    auto response = co_await client->stream(post_to(server.url("/over")));
    if (!response) throw std::runtime_error(response.error().message);
    co_return co_await read_to_end(std::move(response->body), 64 * 1024);
  };
  const auto body = run(task());
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, Kind::Body);
  EXPECT_EQ(body.error().message, "Response body exceeds 65536 bytes");
  // A body cut short has the kind Body too, so this predicate is what tells an exceeded cap from a
  // broken transfer.
  EXPECT_TRUE(is_body_too_large(body.error()));
  // Most of the announced 64 MiB is still outstanding, so the connection has to be closed and
  // cannot serve another call.
  EXPECT_TRUE(server.wait_for_client_close(1, 5s));
}

TEST(ReadToEnd, BodyAnnouncedOverTheCapFailsBeforeAnyOfItIsRead) {
  fake::FakeServer server;
  // The head announces a body over the cap and none of it follows: only the
  // announcement can end the read before the time limit.
  server.on("/announced", fake::Responder::stall_mid_body("", 64 * 1024 + 1));
  auto client = make_client(5s);
  auto task = [&]() -> asio::awaitable<std::expected<std::string, HttpError>> {
    auto response = co_await client->stream(post_to(server.url("/announced")));
    if (!response) throw std::runtime_error(response.error().message);
    // The announced 65537 bytes are one over the cap of 65536. Moving the body out leaves the head
    // untouched, so its length can be read in the same call.
    co_return co_await read_to_end(std::move(response->body), 64 * 1024, response->head.declared_length());
  };
  const auto body = run(task());
  ASSERT_FALSE(body);
  // The message tells the two endings apart: had the announcement been ignored, the stalled body
  // would have ended in a timeout after 5 s.
  EXPECT_EQ(body.error().message, "Response body exceeds 65536 bytes");
  EXPECT_TRUE(server.wait_for_client_close(1, 5s));
}

// An empty expected means the head gives no usable length, which differs from a declared length of
// 0.
struct DeclaredLengthCase {
  int status;
  std::vector<Header> headers;
  std::optional<std::size_t> expected;
};

// Only plain digits count, so a trailing space, a sign or a letter voids the value.
// 18446744073709551616 is 2 to the power of 64, one more than a 64-bit size can hold, and must not
// wrap round to 0. Chunked transfer overrides the length, and answers with 204 or 304 carry no
// body whatever they declare.
TEST(ResponseHead, DeclaredLengthIsAPlainContentLengthOfAStatusWithABody) {
  const std::vector<DeclaredLengthCase> cases{
      {200, {{"content-length", "12"}}, 12},
      {502, {{"content-type", "application/json"}, {"content-length", "0"}}, 0},
      {200, {}, std::nullopt},
      {200, {{"content-length", "12"}, {"transfer-encoding", "chunked"}}, std::nullopt},
      {200, {{"content-length", ""}}, std::nullopt},
      {200, {{"content-length", "12 "}}, std::nullopt},
      {200, {{"content-length", "-1"}}, std::nullopt},
      {200, {{"content-length", "1x"}}, std::nullopt},
      {200, {{"content-length", "18446744073709551616"}}, std::nullopt},
      {204, {{"content-length", "12"}}, std::nullopt},
      {304, {{"content-length", "12"}}, std::nullopt},
  };
  for (const auto& [status, headers, expected] : cases) {
    ResponseHead head{status, headers};
    // The failure text shows the last header's value; the check for an empty list is needed
    // because back() on an empty vector is undefined.
    EXPECT_EQ(head.declared_length(), expected)
        << status << " " << (headers.empty() ? "(none)" : headers.back().second);
  }
}

}  // namespace
}  // namespace quorvane::client

// HttpClient under load and teardown: parallel calls, cancellation, shutdown with
// calls in flight, and no descriptors left behind.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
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
using PostResult = std::expected<WholeResponse, HttpError>;
using namespace test_support;

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Runs a call on a loop of its own thread; the test emits the cancellation there.
template <class T>
struct CancellableCall {
  asio::io_context ioc;
  asio::cancellation_signal signal;
  std::optional<T> result;
  std::thread thread;

  explicit CancellableCall(asio::awaitable<T> task) {
    asio::co_spawn(ioc, std::move(task),
                   asio::bind_cancellation_slot(signal.slot(), [this](std::exception_ptr error, T r) {
                     if (!error) result = std::move(r);
                   }));
    thread = std::thread([this] { ioc.run(); });
  }
  void cancel() {
    asio::post(ioc, [this] { signal.emit(asio::cancellation_type::terminal); });
  }
  // Joins the loop thread, which returns once the call has completed.
  T finish() {
    thread.join();
    if (!result) throw std::runtime_error("the call never completed");
    return std::move(*result);
  }
};

// A pending call ends before the stalled server answers: it fails as cancelled and its
// connection is closed, whichever way it was ended.
struct Ending {
  std::string_view name;
  void (*end)(CancellableCall<PostResult>& call, std::shared_ptr<HttpClient>& client);
  Kind kind;  // how the call ends: the caller left, or the client went away under it
  friend void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }
};

const Ending kEndings[] = {
    {"Cancelled", [](CancellableCall<PostResult>& call, std::shared_ptr<HttpClient>&) { call.cancel(); },
     Kind::Cancelled},
    {"ClientDestroyed", [](CancellableCall<PostResult>&, std::shared_ptr<HttpClient>& client) { client.reset(); },
     Kind::ShutDown},
};

class CurlClientPendingCall : public ::testing::TestWithParam<Ending> {};

TEST_P(CurlClientPendingCall, EndsCancelledAndClosesItsConnection) {
  fake::FakeServer server;
  server.on("/stall", fake::Responder::stall());
  auto client = make_client();
  CancellableCall<PostResult> call(client->post(post_to(server.url("/stall"))));
  ASSERT_TRUE(server.wait_for_requests(1, 10s));
  GetParam().end(call, client);
  const PostResult result = call.finish();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, GetParam().kind);
  EXPECT_TRUE(server.wait_for_client_close(server.requests().at(0).connection, 5s));
}

INSTANTIATE_TEST_SUITE_P(CurlClientLifecycle, CurlClientPendingCall, ::testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CurlClientLifecycle, CancellingAWaitForTheNextChunkClosesItsConnection) {
  using NextResult = std::expected<std::optional<std::string>, HttpError>;
  fake::FakeServer server;
  server.on("/sse", fake::Responder::stream(200, {{"data: 1\n\n"}, {"data: 2\n\n", 0ms, "never"}}));
  auto client = make_client();
  // Reads the first chunk, then waits for a second one that never comes.
  auto read_two = [&]() -> asio::awaitable<NextResult> {
    auto response = co_await client->stream(post_to(server.url("/sse")));
    if (!response) co_return std::unexpected(response.error());
    auto first = co_await response->body->next();
    if (!first || !*first) co_return first;
    co_return co_await response->body->next();
  };
  CancellableCall<NextResult> call(read_two());
  ASSERT_TRUE(server.wait_for_requests(1, 10s));
  std::this_thread::sleep_for(50ms);  // let the reader reach its second wait; either wait must cancel
  call.cancel();
  const NextResult result = call.finish();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Cancelled);
  EXPECT_TRUE(server.wait_for_client_close(1, 5s));
}

TEST(CurlClientLifecycle, ConcurrentCallsDoNotQueueOnOneConnection) {
  constexpr int kCalls = 100;
  fake::FakeServer server;
  server.on("/slow", fake::Responder::whole(200, R"({"ok":true})").delayed(300ms));
  auto client = make_client();
  asio::io_context ioc;
  std::vector<std::optional<PostResult>> results(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(ioc, client->post(post_to(server.url("/slow"))),
                   [&results, i](std::exception_ptr, PostResult r) { results[i] = std::move(r); });
  }
  const auto started = std::chrono::steady_clock::now();
  ioc.run();
  const auto elapsed = std::chrono::steady_clock::now() - started;

  for (const auto& result : results) {
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->head.status, 200);
  }
  // One after another they would need 30 s.
  EXPECT_LT(elapsed, 10s);
  EXPECT_GT(server.connections(), 1u);
}

// Connections opened for a burst of parallel calls stay pooled while the load falls
// to one call at a time, and serve the next burst: none is closed and opened again.
TEST(CurlClientLifecycle, PooledConnectionsOutliveAFallingLoad) {
  constexpr int kBurst = 16;
  fake::FakeServer server;
  server.on("/slow", fake::Responder::whole(200, "slow").delayed(200ms));
  server.on("/fast", fake::Responder::whole(200, "fast"));
  auto client = make_client();
  auto burst = [&] {
    asio::io_context ioc;
    int answered = 0;
    for (int i = 0; i < kBurst; ++i) {
      asio::co_spawn(ioc, client->post(post_to(server.url("/slow"))),
                     [&answered](std::exception_ptr, PostResult r) { answered += (r && r->head.status == 200); });
    }
    ioc.run();
    return answered;
  };
  ASSERT_EQ(burst(), kBurst);
  for (int i = 0; i < 20; ++i) {
    asio::io_context ioc;
    auto call = asio::co_spawn(ioc, client->post(post_to(server.url("/fast"))), asio::use_future);
    ioc.run();
    const PostResult result = call.get();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->body, "fast");
  }
  ASSERT_EQ(burst(), kBurst);

  EXPECT_EQ(server.connections(), static_cast<std::size_t>(kBurst));
  EXPECT_EQ(server.closed_connections(), 0u);
}

TEST(CurlClientLifecycle, FailedCallsLeaveNoDescriptorsBehind) {
  auto client = make_client();
  const std::string url = "http://127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/x";
  const std::size_t before = open_descriptors();
  asio::io_context ioc;
  int failures = 0;
  for (int i = 0; i < 200; ++i) {
    asio::co_spawn(ioc, client->post(post_to(url)), [&failures](std::exception_ptr, PostResult r) {
      if (!r && r.error().kind == Kind::Connect) ++failures;
    });
  }
  ioc.run();

  EXPECT_EQ(failures, 200);
  EXPECT_LE(open_descriptors(), before + 4);
}

// One client, two loops: a call from a second loop while the first is busy is handed
// to the first and still completes; once both are idle the next loop takes over.
TEST(CurlClientLifecycle, OneClientServesSeveralLoops) {
  fake::FakeServer server;
  server.on("/slow", fake::Responder::whole(200, "slow").delayed(200ms));
  server.on("/fast", fake::Responder::whole(200, "fast"));
  auto client = make_client();
  CancellableCall<PostResult> first(client->post(post_to(server.url("/slow"))));
  ASSERT_TRUE(server.wait_for_requests(1, 10s));
  CancellableCall<PostResult> second(client->post(post_to(server.url("/fast"))));
  const PostResult slow = first.finish();
  const PostResult fast = second.finish();
  ASSERT_TRUE(slow && fast);
  EXPECT_EQ(slow->body, "slow");
  EXPECT_EQ(fast->body, "fast");

  for (int i = 0; i < 3; ++i) {
    CancellableCall<PostResult> later(client->post(post_to(server.url("/fast"))));
    const PostResult result = later.finish();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->body, "fast");
  }
}

// The loop a stream was started on goes away before its body was read: the body
// fails as shut down wherever it is read next, and the connection is closed.
TEST(CurlClientLifecycle, DestroyingTheLoopEndsItsTransfers) {
  using NextResult = std::expected<std::optional<std::string>, HttpError>;
  fake::FakeServer server;
  server.on("/sse", fake::Responder::stream(200, {{"data: 1\n\n"}, {"data: 2\n\n", 0ms, "never"}}));
  auto client = make_client();
  std::optional<StreamResponse> response;
  {
    asio::io_context first_loop;
    auto started = asio::co_spawn(first_loop, client->stream(post_to(server.url("/sse"))), asio::use_future);
    // The transfer keeps the loop busy: run it only until the head is there.
    for (int i = 0; i < 100 && started.wait_for(0s) != std::future_status::ready; ++i) {
      first_loop.run_one_for(100ms);
    }
    ASSERT_EQ(started.wait_for(0s), std::future_status::ready);
    auto result = started.get();
    ASSERT_TRUE(result) << result.error().message;
    response = std::move(*result);
  }
  EXPECT_TRUE(server.wait_for_client_close(1, 5s));

  asio::io_context second_loop;
  // Named: the coroutine reads its captures through the lambda object.
  auto read_rest = [&]() -> asio::awaitable<NextResult> {
    for (;;) {  // the chunk that had arrived may still be handed over first
      auto chunk = co_await response->body->next();
      if (!chunk || !*chunk) co_return chunk;
    }
  };
  auto read = asio::co_spawn(second_loop, read_rest(), asio::use_future);
  second_loop.run();
  const NextResult last = read.get();
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().kind, Kind::ShutDown);
}

}  // namespace
}  // namespace quorvane::client

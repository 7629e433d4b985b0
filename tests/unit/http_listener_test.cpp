// One listening socket shared by several event loops: any of them may accept, and
// the port stays refused to everyone else.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <thread>

#include "http_fixture.hpp"

namespace quorvane::http::test {
namespace {

TEST(Listener, SharedAcceptorAnswersWhileTheFirstLoopIsIdle) {
  asio::io_context first(1);
  asio::io_context second(1);
  auto listener = bind_listener(first, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(listener) << listener.error().message;
  const std::uint16_t port = listener->local_endpoint().port();
  auto shared = share_listener(second, *listener);
  ASSERT_TRUE(shared) << shared.error().message;

  // Only the second loop runs: every connection is accepted through the duplicate.
  asio::co_spawn(second, serve(std::move(*shared), make_test_handler(std::make_shared<Probe>()), {}, LoopThreads::One),
                 asio::detached);
  std::thread runner([&second] { second.run(); });
  for (int i = 0; i < 5; ++i) {
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    client.send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(client.read_until("0\r\n\r\n").find("\r\n0\r\n\r\n"), std::string::npos) << client.received();
  }
  second.stop();
  runner.join();
}

TEST(Listener, PortHeldBySharedListenersIsRefusedToOthers) {
  asio::io_context first(1);
  asio::io_context second(1);
  auto listener = bind_listener(first, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(listener);
  auto shared = share_listener(second, *listener);
  ASSERT_TRUE(shared);

  asio::io_context other;
  auto again = bind_listener(other, listener->local_endpoint());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Address already in use (os error 98)");
}

}  // namespace
}  // namespace quorvane::http::test

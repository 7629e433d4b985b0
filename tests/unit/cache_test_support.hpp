#pragma once
// For the cache tests: a real redis-server on a free 127.0.0.1 port for one test, a
// test body run on a private event loop, and bounded waits on that loop.

#include <signal.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace quorvane::testing {

class RedisServer {
 public:
  explicit RedisServer(std::string password = {}, std::vector<std::string> extra_args = {})
      : port_(test::free_tcp_port()), password_(std::move(password)), extra_args_(std::move(extra_args)) {
    start();
  }

  // Starts (again) on the same port; false when it did not listen within 5 s.
  bool start() {
    std::vector<std::string> args{"--port",       std::to_string(port_), "--bind", "127.0.0.1",
                                  "--save",       "",                    "--appendonly", "no",
                                  "--daemonize",  "no"};
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    if (!password_.empty()) {
      args.emplace_back("--requirepass");
      args.push_back(password_);
    }
    test::ProcessOptions options;
    options.binary = "/usr/bin/redis-server";
    options.args = std::move(args);
    process_ = std::make_unique<test::Process>(std::move(options));
    return process_->started() &&
           test::wait_for_listener(process_->pid(), port_, std::chrono::seconds(5));
  }
  void kill() { process_.reset(); }
  void pause() const { ::kill(process_->pid(), SIGSTOP); }
  void resume() const { ::kill(process_->pid(), SIGCONT); }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view credentials = "", std::string_view host = "127.0.0.1", int db = 0) const {
    return "redis://" + std::string(credentials) + std::string(host) + ":" + std::to_string(port_) + "/" +
           std::to_string(db);
  }

 private:
  std::uint16_t port_;
  std::string password_;
  std::vector<std::string> extra_args_;
  std::unique_ptr<test::Process> process_;
};

// Polls `done` every 10 ms on the calling coroutine's loop, at most `limit`.
inline boost::asio::awaitable<bool> eventually(std::function<bool()> done,
                                               std::chrono::milliseconds limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  co_return true;
}

inline boost::asio::awaitable<void> pause_for(std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Runs `body(executor)` on a private loop (at most 60 s); whatever it makes on that
// loop lives there.
template <class F>
void on_loop(F body) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, body(io.get_executor()), boost::asio::use_future);
  io.run_for(std::chrono::seconds(60));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the test body did not finish";
  done.get();
}

}  // namespace quorvane::testing

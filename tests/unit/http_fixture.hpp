#pragma once
// Shared pieces of the transport tests: a server running `serve` on 127.0.0.1 with a
// scripted test application, a raw TCP client with bounded waits, and a curl runner.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/listener.hpp"
#include "http/message.hpp"
#include "support/process.hpp"

namespace quorvane::http::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the test application observed; read by the tests from their own thread.
struct Probe {
  std::atomic<int> cancelled{0};        // handlers or streams that saw cancellation
  std::atomic<int> streams_dropped{0};  // BodyStream objects destroyed
  std::atomic<int> pulls{0};            // next() calls of /endless
  std::atomic<bool> release{false};     // lets /gated go on past its first chunk, /hold answer
  std::atomic<int> handled{0};          // handler calls
};

// Waits (bounded) until `done` holds.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// A body stream that plays a script: each step waits (optionally) and yields a chunk.
class ScriptedStream final : public BodyStream {
 public:
  struct Step {
    Chunk chunk;
    std::chrono::milliseconds wait{0};
    bool gated = false;  // wait for probe->release first
  };
  ScriptedStream(std::vector<Step> steps, std::shared_ptr<Probe> probe)
      : steps_(std::move(steps)), probe_(std::move(probe)) {}
  ~ScriptedStream() override { ++probe_->streams_dropped; }

  asio::awaitable<Chunk> next() override {
    if (index_ >= steps_.size()) co_return Chunk{Chunk::Kind::End, {}};
    Step step = steps_[index_++];
    try {
      for (int i = 0; step.gated && !probe_->release && i < 2000; ++i) co_await pause(5ms);
      if (step.wait.count() > 0) co_await pause(step.wait);
    } catch (...) {
      ++probe_->cancelled;
      throw;
    }
    co_return step.chunk;
  }

 private:
  std::vector<Step> steps_;
  std::size_t index_ = 0;
  std::shared_ptr<Probe> probe_;
};

// Yields 64 KiB chunks for ever, counting the pulls.
class EndlessStream final : public BodyStream {
 public:
  explicit EndlessStream(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}
  ~EndlessStream() override { ++probe_->streams_dropped; }
  asio::awaitable<Chunk> next() override {
    ++probe_->pulls;
    co_return Chunk{Chunk::Kind::Data, std::string(64 * 1024, 'e')};
  }

 private:
  std::shared_ptr<Probe> probe_;
};

inline Chunk data(std::string text) { return Chunk{Chunk::Kind::Data, std::move(text)}; }

// The test application:
//   /echo         200 (413 when the body was over the limit) with what arrived
//   /stream       three chunks, 50 ms apart, then the end
//   /paced        eight chunks, 100 ms apart, then the end
//   /gated        "first\n", then waits for probe->release, then "second\n"
//   /abort        one chunk, then Abort
//   /slow         waits 30 s (cancellation counted)
//   /slow-stream  "first\n", then a 30 s wait inside next()
//   /endless      64 KiB chunks for ever
//   /big          3 MiB complete body
//   /no-content   204
//   /throw        the handler throws
//   /authority    the HTTP/2 :authority, "-" when none
//   /hold         holds the request (body included) until probe->release, then as /echo
inline Handler make_test_handler(std::shared_ptr<Probe> probe) {
  return [probe](Request request) -> asio::awaitable<Response> {
    using Step = ScriptedStream::Step;
    ++probe->handled;
    const std::string& path = request.path;
    Response response;
    if (path == "/hold") {
      for (int i = 0; !probe->release && i < 2000; ++i) co_await pause(5ms);
    }
    response.headers.push_back({"content-type", "text/plain"});
    if (path == "/echo" || path == "/hold") {
      std::string text = "method: " + request.method + "\ntarget: " + request.target +
                         "\npath: " + request.path +
                         "\nover_limit: " + (request.body_over_limit ? "1" : "0") + "\n";
      for (const Header& header : request.headers) {
        if (header.name.starts_with("x-")) text += "header " + header.name + ": " + header.value + "\n";
      }
      text += "body-size: " + std::to_string(request.body.size()) + "\n\n";
      if (request.body.size() <= 1024) text += request.body;
      response.status = request.body_over_limit ? 413 : 200;
      response.body = std::move(text);
    } else if (path == "/authority") {
      response.body = request.authority.value_or("-");
    } else if (path == "/stream") {
      std::vector<Step> steps{{data("chunk 1\n"), 50ms}, {data("chunk 2\n"), 50ms},
                              {data("chunk 3\n"), 50ms}, {Chunk{Chunk::Kind::End, {}}, 0ms}};
      response.body = std::make_shared<ScriptedStream>(std::move(steps), probe);
    } else if (path == "/paced") {
      std::vector<Step> steps;
      for (int i = 1; i <= 8; ++i) steps.push_back({data("tick " + std::to_string(i) + "\n"), 100ms});
      response.body = std::make_shared<ScriptedStream>(std::move(steps), probe);
    } else if (path == "/gated") {
      std::vector<Step> steps{{data("first\n")}, {data("second\n"), 0ms, true}};
      response.body = std::make_shared<ScriptedStream>(std::move(steps), probe);
    } else if (path == "/abort") {
      std::vector<Step> steps{{data("partial\n")}, {Chunk{Chunk::Kind::Abort, {}}, 20ms}};
      response.body = std::make_shared<ScriptedStream>(std::move(steps), probe);
    } else if (path == "/slow") {
      try {
        co_await pause(30s);
      } catch (...) {
        ++probe->cancelled;
        throw;
      }
      response.body = std::string("late");
    } else if (path == "/slow-stream") {
      std::vector<Step> steps{{data("first\n")}, {data("never\n"), 30s}};
      response.body = std::make_shared<ScriptedStream>(std::move(steps), probe);
    } else if (path == "/endless") {
      response.body = std::make_shared<EndlessStream>(probe);
    } else if (path == "/big") {
      response.body = std::string(3 * 1024 * 1024, 'b');
    } else if (path == "/no-content") {
      response.status = 204;
      response.headers.clear();
    } else if (path == "/throw") {
      throw std::runtime_error("handler failed");
    } else {
      response.status = 404;
      response.headers.clear();
    }
    co_return response;
  };
}

// `serve` on 127.0.0.1, port 0, run by two threads (so strands matter).
class TestServer {
 public:
  explicit TestServer(Handler handler, ConnectionLimits limits = {}, Admission admission = {}) {
    auto acceptor = bind_listener(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    if (!acceptor) {
      ADD_FAILURE() << acceptor.error().message;
      return;
    }
    port_ = acceptor->local_endpoint().port();
    asio::co_spawn(io_, serve(std::move(*acceptor), std::move(handler), limits, LoopThreads::Many,
                              std::move(admission)),
                   asio::bind_cancellation_slot(stop_.slot(), asio::detached));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TestServer() {
    asio::post(io_, [this] { stop_.emit(asio::cancellation_type::terminal); });
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  asio::io_context io_;
  asio::cancellation_signal stop_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

// A blocking TCP client whose every wait has a limit.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until `marker` is among the bytes received, the peer closes, or time runs
  // out; returns everything received so far.
  const std::string& read_until(std::string_view marker, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (received_.find(marker) == std::string::npos && !eof_) {
      if (!read_some(deadline)) break;
    }
    return received_;
  }
  const std::string& read_until_close(std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!eof_ && read_some(deadline)) {
    }
    return received_;
  }
  // Whatever arrives within `limit` (at most one read), removed from received().
  std::string take(std::chrono::milliseconds limit) {
    read_some(std::chrono::steady_clock::now() + limit);
    return std::exchange(received_, std::string());
  }
  // Whether the peer closed the connection (reads return end of stream or reset).
  bool eof() const { return eof_; }
  const std::string& received() const { return received_; }
  void clear() { received_.clear(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[16384];
    const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string received_;
};

// Whether the bytes hold an HTTP/2 GOAWAY frame (they start after the preface
// exchange, at a frame boundary); its error code, if so.
inline std::optional<std::uint32_t> goaway_code(std::string_view bytes) {
  for (std::size_t at = 0; at + 9 <= bytes.size();) {
    const std::size_t length = (std::size_t(std::uint8_t(bytes[at])) << 16) |
                               (std::size_t(std::uint8_t(bytes[at + 1])) << 8) | std::uint8_t(bytes[at + 2]);
    if (bytes[at + 3] == '\x07' && at + 9 + 8 <= bytes.size()) {
      std::uint32_t code = 0;
      for (std::size_t i = 0; i < 4; ++i) code = (code << 8) | std::uint8_t(bytes[at + 9 + 4 + i]);
      return code;
    }
    at += 9 + length;
  }
  return std::nullopt;
}

// Removes the "date: ..." line, the only part of a head that changes between runs.
inline std::string without_date(std::string text) {
  const auto start = text.find("\r\ndate: ");
  if (start == std::string::npos) return text;
  const auto end = text.find("\r\n", start + 2);
  text.erase(start, end - start);
  return text;
}

struct CurlResult {
  int status = -1;  // curl's exit status
  std::string out;
  std::string err;
};

inline CurlResult run_curl(std::vector<std::string> args, std::chrono::milliseconds limit = 20s) {
  quorvane::test::ProcessOptions options;
  options.binary = "/usr/bin/curl";
  options.args = std::move(args);
  const auto result = quorvane::test::run_process(std::move(options), limit);
  return CurlResult{result.status.value_or(-1), result.out, result.err};
}

}  // namespace quorvane::http::test

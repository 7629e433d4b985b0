// HTTP/2 connection: a read loop feeding the session, a write loop sending what the
// session produces (one write at a time), and one coroutine per request stream that
// runs the handler and feeds the response body. All of it runs on the connection's
// strand, as nghttp2 requires.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <array>
#include <exception>
#include <vector>

#include "http/connection.hpp"
#include "http/h2_session.hpp"
#include "http/response_head.hpp"

namespace quorvane::http::detail {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 64 * 1024;
// Frames are gathered up to this size before one write: fewer system calls, and a
// bound on what one connection buffers for output.
constexpr std::size_t kWriteBatch = 64 * 1024;

// A stream plus what its coroutine needs: the cancellation signal bound to it and a
// timer used as a wake-up when nghttp2 has taken the current body chunk.
struct ServerStream final : H2Stream {
  explicit ServerStream(const asio::any_io_executor& executor) : wake(executor) {}
  asio::cancellation_signal cancel;
  asio::steady_timer wake;
  bool running = false;  // its coroutine has not finished: cancellation may be emitted
};

void sleep_until_woken(asio::steady_timer& timer) {
  timer.expires_at(asio::steady_timer::time_point::max());
}

class H2Connection final : public std::enable_shared_from_this<H2Connection>, private H2Events {
 public:
  H2Connection(tcp::socket socket, std::shared_ptr<const Handler> handler)
      : socket_(std::move(socket)),
        handler_(std::move(handler)),
        session_(*this),
        write_wakeup_(socket_.get_executor()) {}

  static asio::awaitable<void> read_loop(std::shared_ptr<H2Connection> self, std::string received) {
    if (!self->feed(received)) co_return;
    std::vector<char> buffer(kReadSize);
    while (!self->closed_) {
      auto [ec, n] = co_await self->socket_.async_read_some(asio::buffer(buffer), use_tuple);
      if (self->closed_) break;
      if (ec) {
        self->shutdown();  // the client left: every stream is over
        break;
      }
      // After a fatal error the writer sends the GOAWAY and closes.
      if (!self->feed(std::string_view(buffer.data(), n))) break;
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<H2Connection> self) {
    std::string out;
    out.reserve(kWriteBatch + 16 * 1024);
    while (!self->closed_) {
      out.clear();
      if (!self->session_.produce(out, kWriteBatch)) break;
      if (out.empty()) {
        if (!self->session_.alive()) break;
        sleep_until_woken(self->write_wakeup_);
        co_await self->write_wakeup_.async_wait(use_tuple);
        continue;
      }
      auto [ec, n] = co_await asio::async_write(self->socket_, asio::buffer(out), use_tuple);
      if (ec) break;
    }
    self->shutdown();
  }

 private:
  // Runs the handler of one stream and sends its response.
  static asio::awaitable<void> run_stream(std::shared_ptr<H2Connection> self,
                                          std::shared_ptr<ServerStream> stream) {
    stream->running = true;
    try {
      Response response = co_await (*self->handler_)(std::move(stream->request));
      if (!stream->closed) co_await self->send_response(stream, std::move(response));
    } catch (...) {
      // The handler or its body stream failed (or was cancelled because the stream
      // is gone): the client learns that the response is incomplete.
      if (!stream->closed) {
        self->session_.reset(*stream, NGHTTP2_INTERNAL_ERROR);
        self->wake_writer();
      }
    }
    stream->running = false;
  }

  asio::awaitable<void> send_response(std::shared_ptr<ServerStream> stream_ref, Response response) {
    ServerStream& stream = *stream_ref;
    const bool body_allowed = status_has_body(response.status);
    const bool send_body = body_allowed && !stream.head_request;
    if (auto* bytes = std::get_if<std::string>(&response.body)) {
      const std::size_t length = bytes->size();
      stream.out = std::move(*bytes);
      stream.out_last = true;
      session_.respond(stream, response.status, response.headers,
                       body_allowed ? std::optional(length) : std::nullopt,
                       send_body && length > 0);
      wake_writer();
      co_return;
    }
    auto body = std::move(std::get<std::shared_ptr<BodyStream>>(response.body));
    session_.respond(stream, response.status, response.headers, std::nullopt, send_body && body);
    wake_writer();
    if (!send_body || !body) co_return;
    // The next chunk is pulled only once nghttp2 has taken the previous one, which
    // it does as flow control allows: a slow reader slows the source.
    for (;;) {
      while (stream.has_pending_body() && !stream.closed) {
        sleep_until_woken(stream.wake);
        co_await stream.wake.async_wait(use_tuple);
      }
      if (stream.closed) co_return;
      Chunk chunk = co_await body->next();
      if (stream.closed) co_return;
      switch (chunk.kind) {
        case Chunk::Kind::Data:
          if (chunk.data.empty()) continue;
          stream.out = std::move(chunk.data);
          stream.out_offset = 0;
          break;
        case Chunk::Kind::End:
          stream.out_last = true;
          break;
        case Chunk::Kind::Abort:
          session_.reset(stream, NGHTTP2_INTERNAL_ERROR);
          wake_writer();
          co_return;
      }
      session_.resume(stream);
      wake_writer();
      if (stream.out_last) co_return;
    }
  }

  // Feeds received bytes to the session, then starts the handlers of the requests
  // that became complete (outside the nghttp2 callbacks).
  bool feed(std::string_view bytes) {
    const bool ok = session_.receive(bytes);
    std::vector<std::shared_ptr<ServerStream>> ready;
    ready.swap(ready_);
    for (auto& stream : ready) {
      if (stream->closed || closed_) continue;
      // The completion handler keeps the stream, and with it the signal behind the
      // slot, alive until the coroutine's last use of the slot.
      auto slot = stream->cancel.slot();
      asio::co_spawn(socket_.get_executor(), run_stream(shared_from_this(), stream),
                     asio::bind_cancellation_slot(slot, [stream](const std::exception_ptr&) {}));
    }
    wake_writer();
    return ok;
  }

  void wake_writer() { write_wakeup_.cancel(); }

  void shutdown() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    write_wakeup_.cancel();
    session_.close_all();
  }

  std::shared_ptr<H2Stream> new_stream() override {
    return std::make_shared<ServerStream>(socket_.get_executor());
  }
  void on_request(const std::shared_ptr<H2Stream>& stream) override {
    ready_.push_back(std::static_pointer_cast<ServerStream>(stream));
  }
  void on_body_taken(H2Stream& stream) override { static_cast<ServerStream&>(stream).wake.cancel(); }
  // The client reset the stream or left: cancel the handler, drop the body stream.
  void on_stream_closed(H2Stream& stream) override {
    auto& server_stream = static_cast<ServerStream&>(stream);
    if (server_stream.running) server_stream.cancel.emit(asio::cancellation_type::terminal);
    server_stream.wake.cancel();
  }

  tcp::socket socket_;
  std::shared_ptr<const Handler> handler_;
  H2Session session_;
  asio::steady_timer write_wakeup_;
  std::vector<std::shared_ptr<ServerStream>> ready_;
  bool closed_ = false;
};

}  // namespace

asio::awaitable<void> run_h2(tcp::socket socket, std::string received,
                             std::shared_ptr<const Handler> handler) {
  auto executor = socket.get_executor();
  auto connection = std::make_shared<H2Connection>(std::move(socket), std::move(handler));
  asio::co_spawn(executor, H2Connection::write_loop(connection), asio::detached);
  co_await H2Connection::read_loop(std::move(connection), std::move(received));
}

}  // namespace quorvane::http::detail

// HTTP/2 connection: a read loop feeding the session, a write loop sending what the
// session produces (one write at a time), and one coroutine per request stream that
// runs the handler and feeds the response body. All of it runs on the connection's
// strand, as nghttp2 requires.
//
// One Deadline per connection: the header deadline until the client's SETTINGS and
// while a request is arriving, the idle deadline while no stream is open, the send
// deadline while bytes wait to be written. When one passes the connection says GOAWAY
// and closes (a stalled write is closed at once). Between reads it holds no read
// buffer: a 1-byte peek waits, and the bytes are read into a per-thread buffer.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <array>
#include <exception>
#include <vector>

#include "http/connection.hpp"
#include "http/deadline.hpp"
#include "http/h2_session.hpp"
#include "http/response_head.hpp"

namespace quorvane::http::detail {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadSize = 64 * 1024;
// Write batches larger than this are given back once written.
constexpr std::size_t kKeptWriteBuffer = 4 * 1024;

// Read bytes are fed to the session before the next suspension, so one buffer per
// thread serves every connection.
std::array<char, kReadSize>& read_buffer() {
  thread_local std::array<char, kReadSize> buffer;
  return buffer;
}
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
  H2Connection(tcp::socket socket, Context context, Clock::time_point accepted, ConnectionSlot slot)
      : socket_(std::move(socket)),
        slot_(std::move(slot)),
        context_(std::move(context)),
        session_(*this, context_->admission.bodies.get()),
        write_wakeup_(socket_.get_executor()),
        deadline_(socket_.get_executor()),
        accepted_(accepted),
        idle_since_(accepted) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);  // reads after a peek never wait
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<H2Connection> self, std::string received) {
    const bool ok = self->feed(received);
    std::string().swap(received);
    if (!ok) co_return;
    while (!self->closed_) {
      auto [ec, n] = co_await self->socket_.async_receive(
          asio::buffer(&self->peek_byte_, 1), tcp::socket::message_peek, use_tuple);
      if (self->closed_) break;
      if (!ec && n > 0) n = self->socket_.receive(asio::buffer(read_buffer()), 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (ec || n == 0) {
        self->shutdown();  // the client left: every stream is over
        break;
      }
      // After a fatal error the writer sends the GOAWAY and closes.
      if (!self->feed(std::string_view(read_buffer().data(), n))) break;
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<H2Connection> self) {
    std::string out;
    while (!self->closed_) {
      out.clear();
      if (!self->session_.produce(out, kWriteBatch)) break;
      if (out.empty()) {
        if (!self->session_.alive()) break;
        if (out.capacity() > kKeptWriteBuffer) std::string().swap(out);
        self->update_deadline();
        sleep_until_woken(self->write_wakeup_);
        co_await self->write_wakeup_.async_wait(use_tuple);
        continue;
      }
      if (!co_await self->write_all(asio::buffer(out))) break;
    }
    self->shutdown();
  }

 private:
  // Writes `out` (which the caller keeps alive); the send deadline restarts whenever
  // the client takes bytes.
  asio::awaitable<bool> write_all(asio::const_buffer out) {
    writing_ = true;
    boost::system::error_code ec;
    while (!ec && out.size() > 0) {
      update_deadline();
      out += co_await socket_.async_write_some(out, asio::redirect_error(asio::use_awaitable, ec));
      last_progress_ = Clock::now();
    }
    writing_ = false;
    co_return !ec;
  }

  // Points the deadline at the earliest one that applies to the present state.
  void update_deadline() {
    if (closed_) return;
    const auto due = next_due();
    if (!due) {
      deadline_.clear();
      return;
    }
    deadline_.set_at(*due, [self = shared_from_this()] { self->on_deadline(); });
  }

  std::optional<Clock::time_point> next_due() {
    const ConnectionLimits& limits = context_->limits;
    std::optional<Clock::time_point> due;
    const auto consider = [&due](Clock::time_point from, Clock::duration after) {
      if (after > Clock::duration::zero() && (!due || from + after < *due)) due = from + after;
    };
    const H2Session::Activity activity = session_.activity();
    if (!session_.settings_received()) consider(accepted_, limits.header_timeout);
    if (activity.oldest_unfinished_request) {
      consider(*activity.oldest_unfinished_request, limits.header_timeout);
    }
    if (activity.open_streams == 0) consider(idle_since_, limits.idle_timeout);
    const bool sending = writing_ || activity.body_waiting;
    if (sending && !was_sending_) last_progress_ = Clock::now();  // the wait starts now
    was_sending_ = sending;
    if (sending) consider(last_progress_, limits.send_timeout);
    return due;
  }

  void on_deadline() {
    if (closed_) return;
    const auto due = next_due();
    if (due && *due > Clock::now()) {  // the state moved on since the deadline was set
      update_deadline();
      return;
    }
    if (writing_) {
      shutdown();  // the client takes nothing: a GOAWAY would not get through either
      return;
    }
    session_.terminate(session_.settings_received() ? NGHTTP2_NO_ERROR : NGHTTP2_SETTINGS_TIMEOUT);
    wake_writer();
  }

  // Runs the handler of one stream and sends its response.
  static asio::awaitable<void> run_stream(std::shared_ptr<H2Connection> self,
                                          std::shared_ptr<ServerStream> stream) {
    stream->running = true;
    try {
      Response response;
      try {
        if (stream->over_budget) {
          response = busy_response(self->context_->admission);
        } else {
          response = co_await self->context_->handler(std::move(stream->request));
        }
      } catch (...) {
        if (stream->closed) throw;
        response = handler_failure_response(std::current_exception());
      }
      stream->process_share.release();  // the handler has done with the body
      if (!stream->closed) co_await self->send_response(stream, std::move(response));
    } catch (...) {
      // The body stream failed (or was cancelled because the stream is gone): the
      // client learns that the response is incomplete.
      if (!stream->closed) {
        log_body_failure(std::current_exception());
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
      update_deadline();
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
    update_deadline();
    return ok;
  }

  void wake_writer() { write_wakeup_.cancel(); }

  void shutdown() {
    if (closed_) return;
    closed_ = true;
    deadline_.stop();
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
    if (session_.activity().open_streams == 0) idle_since_ = Clock::now();
    auto& server_stream = static_cast<ServerStream&>(stream);
    if (server_stream.running) server_stream.cancel.emit(asio::cancellation_type::terminal);
    server_stream.wake.cancel();
  }

  tcp::socket socket_;
  ConnectionSlot slot_;  // counts this connection against server.max-connections
  Context context_;
  ConnectionTally tally_{context_, Protocol::H2};
  H2Session session_;
  asio::steady_timer write_wakeup_;
  Deadline deadline_;
  std::vector<std::shared_ptr<ServerStream>> ready_;
  Clock::time_point accepted_;
  Clock::time_point idle_since_;     // the last stream closed (or the connection began)
  Clock::time_point last_progress_;  // the client last took bytes, or a send began
  bool writing_ = false;
  bool was_sending_ = false;
  bool closed_ = false;
  char peek_byte_ = 0;
};

}  // namespace

void start_h2(tcp::socket socket, std::string received, Context context, Clock::time_point accepted,
              ConnectionSlot slot) {
  auto executor = socket.get_executor();
  auto connection =
      std::make_shared<H2Connection>(std::move(socket), std::move(context), accepted, std::move(slot));
  asio::co_spawn(executor, H2Connection::write_loop(connection), asio::detached);
  asio::co_spawn(executor, H2Connection::read_loop(std::move(connection), std::move(received)),
                 asio::detached);
}

}  // namespace quorvane::http::detail

// HTTP/1.1 connection: read a request, run the handler while watching the socket for
// a client that leaves, write the response, repeat (keep-alive, pipelined requests
// answered in order, one at a time).
//
// The connection runs as one coroutine on its socket's executor (the connection's
// strand), spawned once with a cancellation slot the connection owns. While a request is answered, a plain callback
// keeps a 1-byte peek read pending on the socket; when it sees the client leave it
// emits terminal cancellation into that slot, which reaches whatever the handler awaits.
//
// One Deadline per connection covers the header, idle and send deadlines; when one
// passes, the socket is closed (nothing is sent mid-request). Between requests the
// connection waits with a 1-byte peek and holds no read buffer.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <memory>
#include <optional>

#include "http/connection.hpp"
#include "http/deadline.hpp"
#include "http/http1_parser.hpp"
#include "http/response_head.hpp"

namespace quorvane::http::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Errors as values, no exceptions.
auto redirect(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }
constexpr std::size_t kReadChunk = 16 * 1024;
// Room taken for a response head at once (a typical one fits).
constexpr std::size_t kHeadReserve = 512;
// Bytes of following requests read ahead while a response is being produced; past
// this the socket is left alone until the response is done.
constexpr std::size_t kMaxReadAhead = 64 * 1024;
// After refusing a request whose rest is still arriving, keep reading (and dropping)
// for a while so that closing does not reset the connection before the client has
// read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;
// The read buffer between bodies: bounded by the header limit and kMaxReadAhead.
constexpr std::size_t kUnboundedBuffer = std::numeric_limits<std::size_t>::max();

bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == bh::make_error_code(bh::error::bad_method).category() &&
         ec != bh::error::end_of_stream && ec != bh::error::partial_message;
}

// The answer to a request that cannot be read, 0 when there is nobody to answer.
int refusal_status(const boost::system::error_code& ec) {
  if (ec == bh::error::header_limit || ec == bh::error::buffer_overflow) return 431;
  return is_parse_error(ec) ? 400 : 0;
}

// While a body arrives the read buffer holds at most one unparsed piece of framing: a
// chunk-size line or the trailer section (body bytes are taken as they come). This
// bounds it, so an endless chunk line or trailer costs no more than a header.
constexpr std::size_t kMaxFramingBuffer = kMaxHeaderBytes + kMaxChunkExtension + 1024;

// The read buffer filled up while reading a body: a chunk line too long to be one
// (400), else a trailer section over the header limit (431).
int framing_overflow_status(const beast::flat_buffer& buffer) {
  std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
  if (text.starts_with("\r\n")) text.remove_prefix(2);  // the end of the previous chunk
  const auto line_end = text.find("\r\n");
  return line_end == std::string_view::npos || line_end > kMaxChunkExtension + 64 ? 400 : 431;
}

class Http1Connection : public std::enable_shared_from_this<Http1Connection> {
 public:
  Http1Connection(tcp::socket socket, std::string received, Context context,
                  Clock::time_point accepted, ConnectionSlot slot)
      : socket_(std::move(socket)),
        slot_(std::move(slot)),
        context_(std::move(context)),
        deadline_(socket_.get_executor()),
        request_from_(accepted) {
    const auto space = buffer_.prepare(received.size());
    std::memcpy(space.data(), received.data(), received.size());
    buffer_.commit(received.size());
    // The watcher moves pipelined bytes into buffer_ with a plain receive, which must
    // not block; asynchronous operations are unaffected.
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  // Spawns the connection's coroutine with the connection's cancellation slot bound
  // once. Its completion handler holds the connection, and with it the signal behind
  // the slot, until the coroutine is done.
  static void start(std::shared_ptr<Http1Connection> connection) {
    auto executor = connection->socket_.get_executor();
    auto slot = connection->cancel_.slot();
    auto& self = *connection;
    asio::co_spawn(executor, self.run(),
                   asio::bind_cancellation_slot(
                       slot, [connection = std::move(connection)](const std::exception_ptr&) {}));
  }

 private:
  asio::awaitable<void> run() {
    for (;;) {
      if (buffer_.size() == 0 && !co_await wait_for_request()) break;
      arm(request_from_, limits().header_timeout);
      std::optional<Request> request = co_await read_request();
      deadline_.clear();
      if (!request) {
        if (busy_ && !timed_out_) {
          co_await refuse_busy();
        } else if (reject_status_ != 0 && !timed_out_) {
          co_await reject(reject_status_);
        }
        break;
      }
      co_await respond(std::move(*request));
      if (peer_gone_ || aborted_ || timed_out_) break;
      if (close_) {
        if (linger_) co_await linger_close();
        break;
      }
      request_from_ = Clock::now();
    }
    deadline_.stop();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  const ConnectionLimits& limits() const { return context_->limits; }

  // One callback for every deadline: whatever the connection was waiting for, it ends.
  void arm(Clock::time_point from, Clock::duration after) {
    deadline_.set(from, after, [self = shared_from_this()] { self->on_deadline(); });
  }
  void on_deadline() {
    timed_out_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  // Kept alive with nothing buffered: gives the read buffer and the head text back and
  // waits (idle deadline) until the socket has something to read: the next request's
  // first bytes, or the client's leaving, which reading the request then finds. The
  // header deadline counts from then. False when the wait failed or timed out.
  // (Starting a wait re-registers the socket with epoll, which reports bytes that had
  // arrived before; a wait instead of a peek saves a receive per request.)
  asio::awaitable<bool> wait_for_request() {
    buffer_.shrink_to_fit();
    std::string().swap(head_);
    arm(Clock::now(), limits().idle_timeout);
    boost::system::error_code ec;
    co_await socket_.async_wait(tcp::socket::wait_read, redirect(ec));
    deadline_.clear();
    request_from_ = Clock::now();
    co_return !ec && !timed_out_;
  }

  // The next request, or nullopt when the connection is to be closed: the client
  // left, or sent something to be refused with reject_status_ (400, 431).
  asio::awaitable<std::optional<Request>> read_request() {
    RequestParser parser(buffer_);
    reservation_ = BodyReservation(context_->admission.bodies.get());
    parser.budget(&reservation_);
    busy_ = false;
    boost::system::error_code ec;
    co_await bh::async_read_header(socket_, buffer_, parser, redirect(ec));
    if (ec) {
      reject_status_ = parser.refusal != 0 ? parser.refusal : refusal_status(ec);
      co_return std::nullopt;
    }
    version_ = parser.version;
    head_request_ = parser.head_request;
    close_ = !parser.keep_alive();
    linger_ = false;
    if (!parser.is_done()) {
      const auto length = parser.content_length();
      if (length && *length > kMaxRequestBody) {
        parser.request.body_over_limit = true;  // refused unread: no 100 Continue
      } else if (length && !reservation_.cover(static_cast<std::size_t>(*length))) {
        busy_ = true;  // refused unread as well
        co_return std::nullopt;
      } else {
        if (parser.expects_continue) {
          co_await asio::async_write(socket_, asio::buffer(kContinue), redirect(ec));
          if (ec) co_return std::nullopt;
        }
        buffer_.max_size(kMaxFramingBuffer);
        co_await bh::async_read(socket_, buffer_, parser, redirect(ec));
        buffer_.max_size(kUnboundedBuffer);
        if (ec && parser.over_budget) {
          busy_ = true;
          co_return std::nullopt;
        }
        if (ec && !parser.request.body_over_limit) {
          if (parser.refusal != 0) {
            reject_status_ = parser.refusal;
          } else {
            reject_status_ = ec == bh::error::buffer_overflow ? framing_overflow_status(buffer_)
                                                              : refusal_status(ec);
          }
          co_return std::nullopt;
        }
      }
    }
    if (parser.request.body_over_limit) close_ = linger_ = true;
    co_return std::move(parser.request);
  }

  // Starts the watch from the loop, after the handler's first turn, unless the handler
  // has finished or a watch runs by then.
  void watch_after_first_turn() {
    asio::post(socket_.get_executor(), [self = shared_from_this(), generation = watch_generation_] {
      if (generation == self->watch_generation_ && self->in_handler_ && !self->peek_pending_) self->watch();
    });
  }

  // Runs the handler and writes its response while the socket is watched. Cancelled
  // (terminal, through the connection's slot) when the watcher sees the client leave.
  asio::awaitable<void> respond(Request request) {
    // A handler may have changed the coroutine's cancellation settings; every request
    // starts from the defaults.
    co_await asio::this_coro::reset_cancellation_state();
    co_await asio::this_coro::throw_if_cancelled(true);
    watching_ = true;
    // The watch starts once the handler has had its first turn: a handler that answers
    // without waiting (health, models, refusals) costs no peek, no cancel.
    in_handler_ = true;
    watch_after_first_turn();
    try {
      Response response;
      try {
        response = co_await context_->handler(std::move(request));
      } catch (...) {
        in_handler_ = false;
        if (peer_gone_) throw;
        response = handler_failure_response(std::current_exception());
      }
      in_handler_ = false;
      reservation_.release();  // the handler has done with the body
      if (peer_gone_) co_return;
      if (auto* bytes = std::get_if<std::string>(&response.body)) {
        co_await write_complete(response.status, std::move(response.headers), std::move(*bytes));
      } else {
        // A body that may take its time is always watched.
        if (!peek_pending_) watch();
        co_await write_stream(response.status, std::move(response.headers),
                              std::move(std::get<std::shared_ptr<BodyStream>>(response.body)));
      }
    } catch (...) {
      // The body stream failed, or the client left: the response cannot be completed,
      // so the connection ends without a last chunk.
      if (!peer_gone_ && !timed_out_) log_body_failure(std::current_exception());
      aborted_ = true;
    }
    stop_watch();
  }

  // Keeps one 1-byte peek pending so that a client that closes is noticed at once; the
  // peek consumes nothing, so stopping it never loses bytes. Past kMaxReadAhead buffered
  // bytes the socket is left alone until the response is done.
  void watch() {
    if (buffer_.size() >= kMaxReadAhead) return;
    peek_pending_ = true;
    socket_.async_receive(
        asio::buffer(peek_byte_), tcp::socket::message_peek,
        [self = shared_from_this(), generation = watch_generation_](boost::system::error_code ec,
                                                                     std::size_t n) {
          self->on_peek(generation, ec, n);
        });
  }

  // Cancelled rather than left pending: a peek that sees the end of the stream would
  // stop the reactor from running the next request's read queued behind it.
  void stop_watch() {
    watching_ = false;
    ++watch_generation_;  // a completion already on its way is ignored
    if (peek_pending_) {
      peek_pending_ = false;
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    }
  }

  // Runs on the strand, so never alongside the connection's coroutine.
  void on_peek(std::uint64_t generation, boost::system::error_code ec, std::size_t n) {
    if (generation != watch_generation_ || !watching_) return;
    peek_pending_ = false;
    if (ec == asio::error::operation_aborted) return;
    if (!ec && n > 0) {
      // Bytes of pipelined requests: kept for the next read_request().
      const std::size_t got = socket_.receive(buffer_.prepare(kReadChunk), 0, ec);
      buffer_.commit(got);
      if (!ec || ec == asio::error::would_block || ec == asio::error::try_again) {
        watch();
        return;
      }
    }
    peer_gone_ = true;
    cancel_.emit(asio::cancellation_type::terminal);
  }

  ConnectionToken connection_token() const {
    if (close_) return ConnectionToken::Close;
    return version_ < 11 ? ConnectionToken::KeepAlive : ConnectionToken::None;
  }

  // Writes all of `buffers`; the send deadline restarts whenever the client takes bytes.
  template <class Buffers>
  asio::awaitable<bool> write(Buffers buffers) {
    beast::buffers_suffix<Buffers> rest(buffers);
    boost::system::error_code ec;
    while (!ec && beast::buffer_bytes(rest) > 0) {
      arm(Clock::now(), limits().send_timeout);
      rest.consume(co_await socket_.async_write_some(rest, redirect(ec)));
    }
    deadline_.clear();
    if (ec) peer_gone_ = true;
    co_return !ec;
  }

  asio::awaitable<void> write_complete(int status, Headers headers, std::string body) {
    const bool has_body = status_has_body(status);
    head_.clear();
    head_.reserve(kHeadReserve);  // given back while idle: grown once, not piece by piece
    append_http1_head(head_, status, headers, has_body ? BodyFraming::Length : BodyFraming::None,
                      body.size(), connection_token());
    const bool send_body = has_body && !head_request_ && !body.empty();
    const std::array<asio::const_buffer, 2> buffers{
        asio::buffer(head_), send_body ? asio::buffer(body) : asio::const_buffer()};
    co_await write(buffers);
  }

  // One HTTP chunk per Data chunk, written as it arrives; the next chunk is pulled
  // only once the previous one was handed to the socket.
  asio::awaitable<void> write_stream(int status, Headers headers,
                                     std::shared_ptr<BodyStream> stream) {
    const bool send_body = status_has_body(status) && !head_request_ && stream;
    const bool chunked = version_ >= 11;
    if (send_body && !chunked) close_ = true;  // HTTP/1.0: the end of the body is the close
    BodyFraming framing = BodyFraming::None;
    if (status_has_body(status)) framing = chunked ? BodyFraming::Chunked : BodyFraming::UntilClose;
    head_.clear();
    head_.reserve(kHeadReserve);
    append_http1_head(head_, status, headers, framing, 0, connection_token());
    // The head waits for the first chunk only when that chunk is already there: one
    // write instead of two small ones.
    bool head_pending = send_body && stream->ready();
    if (!head_pending && (!co_await write(asio::buffer(head_)) || !send_body)) co_return;
    for (;;) {
      Chunk chunk = co_await stream->next();
      if (peer_gone_) co_return;
      if (!head_pending) head_.clear();
      head_pending = false;
      switch (chunk.kind) {
        case Chunk::Kind::Data: {
          if (chunk.data.empty()) {  // an empty chunk would end the body
            if (!head_.empty() && !co_await write(asio::buffer(head_))) co_return;
            break;
          }
          if (chunked) append_chunk_size(head_, chunk.data.size());
          const std::array<asio::const_buffer, 3> buffers{
              asio::buffer(head_), asio::buffer(chunk.data),
              chunked ? asio::buffer(kCrLf) : asio::const_buffer()};
          if (!co_await write(buffers)) co_return;
          break;
        }
        case Chunk::Kind::End: {
          const std::array<asio::const_buffer, 2> buffers{
              asio::buffer(head_), chunked ? asio::buffer(kLastChunk) : asio::const_buffer()};
          if (asio::buffer_size(buffers) > 0) co_await write(buffers);
          co_return;
        }
        case Chunk::Kind::Abort:
          if (!head_.empty()) co_await write(asio::buffer(head_));
          aborted_ = true;
          co_return;
      }
    }
  }

  // Answers a request that cannot be read and closes.
  asio::awaitable<void> reject(int status) {
    static const Headers kNoHeaders;  // not `{}`: a brace temporary in a coroutine trips g++ 12
    head_.clear();
    append_http1_head(head_, status, kNoHeaders, BodyFraming::Length, 0, ConnectionToken::Close);
    if (co_await write(asio::buffer(head_))) co_await linger_close();
  }

  // Answers a request refused for the body budget and closes, reading nothing more of
  // it than the drain before closing.
  asio::awaitable<void> refuse_busy() {
    reservation_.release();
    close_ = true;
    Response response = busy_response(context_->admission);
    co_await write_complete(response.status, std::move(response.headers),
                            std::move(std::get<std::string>(response.body)));
    if (!peer_gone_) co_await linger_close();
  }

  asio::awaitable<void> linger_close() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer deadline(socket_.get_executor(), kLingerTime);
    co_await (drain() || deadline.async_wait(use_tuple));
  }

  asio::awaitable<void> drain() {
    std::size_t total = 0;
    while (total < kLingerBytes) {
      buffer_.clear();
      boost::system::error_code ec;
      total += co_await socket_.async_read_some(buffer_.prepare(kReadChunk), redirect(ec));
      if (ec) co_return;
    }
  }

  tcp::socket socket_;
  ConnectionSlot slot_;  // counts this connection against server.max-connections
  asio::cancellation_signal cancel_;  // bound once to the connection's coroutine
  beast::flat_buffer buffer_;
  Context context_;
  ConnectionTally tally_{context_, Protocol::Http1};
  Deadline deadline_;
  Clock::time_point request_from_;  // the header deadline of the next request counts from here
  std::string head_;  // reused for every head and chunk-size line
  // State of the request being answered.
  int reject_status_ = 0;
  BodyReservation reservation_;  // the body's share of the process-wide budget
  bool busy_ = false;            // refused for the body budget
  unsigned version_ = 11;
  bool head_request_ = false;
  bool close_ = false;      // close after this response
  bool linger_ = false;     // ... draining what the client still sends
  bool peer_gone_ = false;  // the client closed or a write failed
  bool aborted_ = false;    // the response was cut off: close at once
  bool timed_out_ = false;  // a deadline passed: the socket is closed
  bool watching_ = false;      // a request is being answered: the peek watches the client
  bool in_handler_ = false;    // the handler has not returned yet
  bool peek_pending_ = false;  // this request's peek is outstanding
  std::uint64_t watch_generation_ = 0;
  std::array<char, 1> peek_byte_{};
};

}  // namespace

void start_http1(tcp::socket socket, std::string received, Context context,
                 Clock::time_point accepted, ConnectionSlot slot) {
  // Shared with the pending peek's and deadline's callbacks, which may run after the
  // coroutine ended.
  Http1Connection::start(std::make_shared<Http1Connection>(std::move(socket), std::move(received),
                                                           std::move(context), accepted, std::move(slot)));
}

}  // namespace quorvane::http::detail

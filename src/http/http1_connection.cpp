// HTTP/1.1 connection: read a request, run the handler while watching the socket for
// a client that leaves, write the response, repeat (keep-alive, pipelined requests
// answered in order, one at a time).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <array>
#include <chrono>
#include <optional>

#include "http/connection.hpp"
#include "http/response_head.hpp"
#include "http/target.hpp"

namespace quorvane::http::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;
// Bytes of following requests read ahead while a response is being produced; past
// this the socket is left alone until the response is done.
constexpr std::size_t kMaxReadAhead = 64 * 1024;
constexpr std::size_t kChunkedBodyStart = 16 * 1024;
// After refusing a request whose rest is still arriving, keep reading (and dropping)
// for a while so that closing does not reset the connection before the client has
// read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;

bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == bh::make_error_code(bh::error::bad_method).category() &&
         ec != bh::error::end_of_stream && ec != bh::error::partial_message;
}

bool expects_continue(const bh::request_parser<bh::buffer_body>& parser) {
  const auto& message = parser.get();
  return message.version() >= 11 && beast::iequals(message[bh::field::expect], "100-continue");
}

std::string lower_case(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

class Http1Connection {
 public:
  Http1Connection(tcp::socket socket, std::string received, std::shared_ptr<const Handler> handler)
      : socket_(std::move(socket)), handler_(std::move(handler)) {
    const auto space = buffer_.prepare(received.size());
    std::memcpy(space.data(), received.data(), received.size());
    buffer_.commit(received.size());
  }

  asio::awaitable<void> run() {
    for (;;) {
      std::optional<Request> request = co_await read_request();
      if (!request) break;
      co_await (respond(std::move(*request)) || watch_peer());
      if (peer_gone_ || aborted_) break;
      if (close_) {
        if (linger_) co_await linger_close();
        break;
      }
    }
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  // The next request, or nullopt when the connection is to be closed (the client
  // left, or sent something that was answered with 400/431).
  asio::awaitable<std::optional<Request>> read_request() {
    bh::request_parser<bh::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(boost::none);  // the body is capped while it is read
    auto [ec, n] = co_await bh::async_read_header(socket_, buffer_, parser, use_tuple);
    if (ec) {
      if (ec == bh::error::header_limit || ec == bh::error::buffer_overflow) {
        co_await reject(431);
      } else if (is_parse_error(ec)) {
        co_await reject(400);
      }
      co_return std::nullopt;
    }
    const auto& message = parser.get();
    Request request;
    request.method = message.method_string();
    request.target = message.target();
    request.path = path_of_target(request.target);
    request.headers.reserve(16);
    for (const auto& field : message) {
      request.headers.push_back(Header{lower_case(field.name_string()), std::string(field.value())});
    }
    version_ = message.version();
    head_request_ = message.method() == bh::verb::head;
    close_ = !parser.keep_alive();
    linger_ = false;
    if (!parser.is_done()) {
      const auto declared = parser.content_length();
      const std::optional<std::uint64_t> length =
          declared ? std::optional<std::uint64_t>(*declared) : std::nullopt;
      if (length && *length > kMaxRequestBody) {
        request.body_over_limit = true;  // refused unread: no 100 Continue
      } else {
        if (expects_continue(parser)) {
          auto [write_ec, written] =
              co_await asio::async_write(socket_, asio::buffer(kContinue), use_tuple);
          if (write_ec) co_return std::nullopt;
        }
        if (!co_await read_body(parser, length, request)) co_return std::nullopt;
      }
    }
    if (request.body_over_limit) close_ = linger_ = true;
    co_return request;
  }

  // Reads the body into request.body, at most kMaxRequestBody bytes. False when the
  // connection is to be closed.
  asio::awaitable<bool> read_body(bh::request_parser<bh::buffer_body>& parser,
                                  std::optional<std::uint64_t> length, Request& request) {
    std::string& body = request.body;
    // One byte beyond the limit tells a chunked body that is too long from one that
    // is exactly at the limit.
    body.resize(length ? static_cast<std::size_t>(*length) : kChunkedBodyStart);
    std::size_t filled = 0;
    for (;;) {
      auto& target = parser.get().body();
      target.data = body.data() + filled;
      target.size = body.size() - filled;
      auto [ec, n] = co_await bh::async_read(socket_, buffer_, parser, use_tuple);
      filled = body.size() - parser.get().body().size;
      if (parser.is_done()) break;
      if (ec && ec != bh::error::need_buffer) {
        if (is_parse_error(ec)) co_await reject(400);
        co_return false;
      }
      if (body.size() > kMaxRequestBody) {
        request.body_over_limit = true;
        break;
      }
      body.resize(std::min(body.size() * 2, kMaxRequestBody + 1));
    }
    body.resize(std::min(filled, kMaxRequestBody));
    co_return true;
  }

  // Runs the handler and writes its response. Cancelled (through the || in run())
  // when watch_peer sees the client leave.
  asio::awaitable<void> respond(Request request) {
    try {
      Response response = co_await (*handler_)(std::move(request));
      if (peer_gone_) co_return;
      if (auto* bytes = std::get_if<std::string>(&response.body)) {
        co_await write_complete(response.status, response.headers, *bytes);
      } else {
        co_await write_stream(response.status, response.headers,
                              std::move(std::get<std::shared_ptr<BodyStream>>(response.body)));
      }
    } catch (...) {
      // The handler or the body stream failed, or the client left: the response
      // cannot be completed, so the connection ends without a last chunk.
      aborted_ = true;
    }
  }

  // Keeps one read pending so that a client that closes is noticed at once. Bytes of
  // pipelined requests are kept for the next read_request().
  asio::awaitable<void> watch_peer() {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
      if (buffer_.size() >= kMaxReadAhead) {
        asio::steady_timer forever(socket_.get_executor(), asio::steady_timer::time_point::max());
        co_await forever.async_wait(use_tuple);
        co_return;
      }
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk), use_tuple);
      buffer_.commit(n);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        peer_gone_ = true;
        co_return;
      }
    }
  }

  ConnectionToken connection_token() const {
    if (close_) return ConnectionToken::Close;
    return version_ < 11 ? ConnectionToken::KeepAlive : ConnectionToken::None;
  }

  template <class Buffers>
  asio::awaitable<bool> write(const Buffers& buffers) {
    auto [ec, n] = co_await asio::async_write(socket_, buffers, use_tuple);
    if (ec) peer_gone_ = true;
    co_return !ec;
  }

  asio::awaitable<void> write_complete(int status, const Headers& headers, const std::string& body) {
    const bool has_body = status_has_body(status);
    head_.clear();
    append_http1_head(head_, status, headers, has_body ? BodyFraming::Length : BodyFraming::None,
                      body.size(), connection_token());
    const bool send_body = has_body && !head_request_ && !body.empty();
    const std::array<asio::const_buffer, 2> buffers{
        asio::buffer(head_), send_body ? asio::buffer(body) : asio::const_buffer()};
    co_await write(buffers);
  }

  // One HTTP chunk per Data chunk, written as it arrives; the next chunk is pulled
  // only once the previous one was handed to the socket.
  asio::awaitable<void> write_stream(int status, const Headers& headers,
                                     std::shared_ptr<BodyStream> stream) {
    const bool send_body = status_has_body(status) && !head_request_ && stream;
    const bool chunked = version_ >= 11;
    if (send_body && !chunked) close_ = true;  // HTTP/1.0: the end of the body is the close
    BodyFraming framing = BodyFraming::None;
    if (status_has_body(status)) framing = chunked ? BodyFraming::Chunked : BodyFraming::UntilClose;
    head_.clear();
    append_http1_head(head_, status, headers, framing, 0, connection_token());
    if (!co_await write(asio::buffer(head_)) || !send_body) co_return;
    for (;;) {
      Chunk chunk = co_await stream->next();
      if (peer_gone_) co_return;
      switch (chunk.kind) {
        case Chunk::Kind::Data: {
          if (chunk.data.empty()) break;  // an empty chunk would end the body
          head_.clear();
          if (chunked) append_chunk_size(head_, chunk.data.size());
          const std::array<asio::const_buffer, 3> buffers{
              asio::buffer(head_), asio::buffer(chunk.data),
              chunked ? asio::buffer(kCrLf) : asio::const_buffer()};
          if (!co_await write(buffers)) co_return;
          break;
        }
        case Chunk::Kind::End:
          if (chunked) co_await write(asio::buffer(kLastChunk));
          co_return;
        case Chunk::Kind::Abort:
          aborted_ = true;
          co_return;
      }
    }
  }

  // Answers a request that cannot be read and closes.
  asio::awaitable<void> reject(int status) {
    head_.clear();
    append_http1_head(head_, status, {}, BodyFraming::Length, 0, ConnectionToken::Close);
    if (co_await write(asio::buffer(head_))) co_await linger_close();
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
      auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk), use_tuple);
      if (ec) co_return;
      total += n;
    }
  }

  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const Handler> handler_;
  std::string head_;  // reused for every head and chunk-size line
  // State of the request being answered.
  unsigned version_ = 11;
  bool head_request_ = false;
  bool close_ = false;      // close after this response
  bool linger_ = false;     // ... draining what the client still sends
  bool peer_gone_ = false;  // the client closed or a write failed
  bool aborted_ = false;    // the response was cut off: close at once
};

}  // namespace

asio::awaitable<void> run_http1(tcp::socket socket, std::string received,
                                std::shared_ptr<const Handler> handler) {
  Http1Connection connection(std::move(socket), std::move(received), std::move(handler));
  co_await connection.run();
}

}  // namespace quorvane::http::detail

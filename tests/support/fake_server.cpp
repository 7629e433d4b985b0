/*
 * Runs an HTTP/1.1 server on a loopback port in one background thread, where coroutines accept
 * connections, read requests and write scripted answers, including stalled and truncated ones.
 * Each connection loops in serve: it parses a request, has accept_request record it and pick the
 * answer, then races respond against watch_close to notice a client that hangs up in the middle.
 * The test's threads and the server thread share the routes, records and gates under one mutex,
 * and a condition variable wakes tests that wait for requests or closes.
 */
#include "support/fake_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

namespace quorvane::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Awaits with this token return the error code as a value instead of throwing, so a hang-up is an
// ordinary result.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Large bodies are made and sent piece by piece, so their size does not decide how much memory an
// answer takes.
constexpr std::size_t kFillerPiece = 64 * 1024;
constexpr milliseconds kForever = std::chrono::hours(24);
constexpr milliseconds kGatePoll{5};

// How one response ended, which decides what happens to its connection.
enum class Outcome { KeepAlive, ServerClose, ClientGone };

// The announced length is the sum of parts and filler: parts of 2 and 3 bytes with 10 bytes of
// filler give 15. A declared_length replaces that sum, which lets an answer announce more than it
// sends.
std::string head_text(const Responder& r) {
  std::string text = "HTTP/1.1 " + std::to_string(r.status) + " ";
  text.append(http::obsolete_reason(static_cast<http::status>(r.status)));
  text.append("\r\n");
  for (const auto& [name, value] : r.headers) text.append(name).append(": ").append(value).append("\r\n");
  if (r.framing == Responder::Framing::Chunked) {
    text.append("Transfer-Encoding: chunked\r\n");
  } else {
    std::size_t length = r.filler_bytes;
    for (const Chunk& part : r.parts) length += part.data.size();
    text.append("Content-Length: " + std::to_string(r.declared_length.value_or(length)) + "\r\n");
  }
  return text.append("\r\n");
}

// A chunk is its size in hex, the data and a line end: 26 bytes go out as "1a\r\n", the data,
// "\r\n".
std::string framed(const Responder& r, std::string data) {
  if (r.framing != Responder::Framing::Chunked) return data;
  char size[32];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size, static_cast<std::size_t>(n)) + data + "\r\n";
}

// `data` is taken by value so that it lives in the coroutine frame until the write has finished.
asio::awaitable<bool> send(tcp::socket& socket, std::string data) {
  if (data.empty()) co_return true;
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data), kAwait);
  co_return !ec;
}

// False means the wait was cancelled, as happens to respond's timer when watch_close ends first.
asio::awaitable<bool> pause(asio::steady_timer& timer, milliseconds delay) {
  timer.expires_after(delay);
  auto [ec] = co_await timer.async_wait(kAwait);
  co_return !ec;
}

// Ends when the client hangs up (EOF or error on a read that peeks).
asio::awaitable<void> watch_close(tcp::socket& socket) {
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kAwait);
    if (ec) co_return;
    char byte = 0;
    boost::system::error_code peek_error;
    // Peeking leaves the byte in the socket, where the next async_read_header still finds it.
    const std::size_t n = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek_error);
    // Readiness can be reported with nothing to read; serve made the socket non-blocking, so this
    // shows as would_block and not as a hang.
    if (peek_error == asio::error::would_block) continue;
    if (peek_error || n == 0) co_return;
    // The client sent more (a next request): nothing to watch until this answer ends.
    asio::steady_timer idle(socket.get_executor());
    // Returning here would win the race in serve and count as a hang-up. Sleeping lets respond
    // finish, which then cancels this wait.
    co_await pause(idle, kForever);
    co_return;
  }
}

RecordedRequest record(const http::request<http::string_body>& request, std::size_t connection) {
  RecordedRequest out;
  out.method = std::string(request.method_string());
  out.target = std::string(request.target());
  // "/v1/x?a=1" gives the path "/v1/x"; without a '?' find returns npos and the whole target is
  // kept. Routes are looked up by this path.
  out.path = out.target.substr(0, out.target.find('?'));
  for (const auto& field : request) out.headers.emplace_back(field.name_string(), field.value());
  out.body = request.body();
  out.connection = connection;
  return out;
}

}  // namespace

// Names compare without regard to case, and the first of several equal headers wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

Responder Responder::whole(int status, std::string body, std::vector<Header> headers) {
  Responder r;
  r.status = status;
  r.headers = std::move(headers);
  r.parts.push_back(Chunk{std::move(body)});
  return r;
}

Responder Responder::stream(int status, std::vector<Chunk> chunks, std::vector<Header> headers) {
  Responder r;
  r.status = status;
  r.headers = std::move(headers);
  r.framing = Framing::Chunked;
  r.parts = std::move(chunks);
  return r;
}

// Not even the status line is sent: the connection stays open and silent until the client gives up
// or the server is destroyed.
Responder Responder::stall() {
  Responder r;
  r.head_delay = kForever;
  return r;
}

// With a 3-byte first part and a declared length of 10, the client gets 3 bytes and then waits for
// 7 that do not come.
Responder Responder::stall_mid_body(std::string first_part, std::size_t declared_length) {
  Responder r = whole(200, std::move(first_part));
  r.declared_length = declared_length;
  r.ending = Ending::Stall;
  return r;
}

// Like stall_mid_body, but the connection closes after the first part, so the client meets end of
// file before the declared length is reached.
Responder Responder::cut_body(std::string first_part, std::size_t declared_length) {
  Responder r = whole(200, std::move(first_part));
  r.declared_length = declared_length;
  r.ending = Ending::Close;
  return r;
}

// Only the byte count is stored; respond generates the filler while it sends.
Responder Responder::large(std::size_t bytes) {
  Responder r;
  r.headers = {{"Content-Type", "application/octet-stream"}};
  r.filler_bytes = bytes;
  return r;
}

Responder Responder::redirect(int status, std::string location) {
  return whole(status, "", {{"Location", std::move(location)}});
}

// `mutex` guards the fields from routes to open_gates. `port` is written before the thread starts
// and not changed afterwards, so it is read without the lock. The acceptor is declared after the
// io_context it uses and is therefore destroyed before it.
struct FakeServer::Impl {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, Handler, std::less<>> routes;
  std::vector<RecordedRequest> requests;
  std::vector<std::string> unmatched;
  // Set once a test asks for the unmatched paths, which tells the destructor that they were
  // expected.
  mutable bool unmatched_seen = false;
  // False stands both for a connection still open and for one the server closed itself.
  std::vector<bool> closed_by_client;  // index: connection - 1
  std::set<std::string, std::less<>> open_gates;

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::thread thread;

  // The size after the push is the connection's number, so numbers start at 1.
  std::size_t note_accepted() {
    std::lock_guard lock(mutex);
    closed_by_client.push_back(false);
    return closed_by_client.size();
  }

  void note_closed(std::size_t connection, bool by_client) {
    std::lock_guard lock(mutex);
    closed_by_client[connection - 1] = by_client;
    changed.notify_all();
  }

  bool gate_open(std::string_view name) const {
    std::lock_guard lock(mutex);
    return open_gates.contains(name);
  }

  // Records the request and picks its answer.
  Responder accept_request(RecordedRequest request) {
    // The handler is copied out and called without the lock. It may therefore call the server's
    // own methods, which take the same mutex, without a deadlock.
    Handler handler;
    {
      std::lock_guard lock(mutex);
      if (auto found = routes.find(request.path); found != routes.end()) handler = found->second;
      if (!handler) unmatched.push_back(request.path);
      requests.push_back(request);
      // Waiters wake before the answer is made, so wait_for_requests also works for a request
      // whose answer stalls.
      changed.notify_all();
    }
    if (!handler) return Responder::whole(500, "no responder for " + request.path, {{"Content-Type", "text/plain"}});
    return handler(request);
  }

  // Sends the head, the parts in order, then the filler, and acts out the ending. A failed write
  // or a cancelled wait ends it at once as ClientGone; otherwise the ending decides whether serve
  // keeps the connection.
  asio::awaitable<Outcome> respond(tcp::socket& socket, const Responder& r) {
    asio::steady_timer timer(socket.get_executor());
    if (r.head_delay.count() > 0 && !co_await pause(timer, r.head_delay)) co_return Outcome::ClientGone;
    if (!co_await send(socket, head_text(r))) co_return Outcome::ClientGone;
    for (const Chunk& part : r.parts) {
      // The gate comes before the delay, so a part with both waits its delay counted from the
      // moment the open gate is seen.
      while (!part.gate.empty() && !gate_open(part.gate)) {
        if (!co_await pause(timer, kGatePoll)) co_return Outcome::ClientGone;
      }
      if (part.delay.count() > 0 && !co_await pause(timer, part.delay)) co_return Outcome::ClientGone;
      if (!co_await send(socket, framed(r, part.data))) co_return Outcome::ClientGone;
    }
    for (std::size_t sent = 0; sent < r.filler_bytes;) {
      std::string piece(std::min(kFillerPiece, r.filler_bytes - sent), '\0');
      // The byte depends on its offset in the whole body, not in the piece, so the content does
      // not change with the piece size.
      for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = filler_byte(sent + i);
      sent += piece.size();
      if (!co_await send(socket, framed(r, std::move(piece)))) co_return Outcome::ClientGone;
    }
    switch (r.ending) {
      case Responder::Ending::Complete:
        // The zero-size chunk ends a chunked body; without it the client could not tell that the
        // answer is complete.
        if (r.framing == Responder::Framing::Chunked && !co_await send(socket, "0\r\n\r\n")) {
          co_return Outcome::ClientGone;
        }
        co_return Outcome::KeepAlive;
      case Responder::Ending::Close:
        co_return Outcome::ServerClose;
      case Responder::Ending::Stall:
        // Normally the client's hang-up ends this wait through watch_close, and the outcome is
        // then ClientGone.
        co_await pause(timer, kForever);
        co_return Outcome::ServerClose;
    }
    co_return Outcome::ServerClose;
  }

  asio::awaitable<void> serve(tcp::socket socket, std::size_t connection) {
    boost::system::error_code ignored;
    // Without this, small parts could be held back and merged, and a test could not rely on their
    // timing.
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);
    // The buffer outlives a single request because a read may already take in bytes of the next
    // one.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Beast limits request bodies by default; tests may send bodies above that limit.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      auto [head_error, head_size] = co_await http::async_read_header(socket, buffer, parser, kAwait);
      if (head_error) break;
      // A client that sends this header may hold back its body until the interim reply arrives,
      // which is why head and body are read in two steps.
      if (beast::iequals(parser.get()[http::field::expect], "100-continue") &&
          !co_await send(socket, "HTTP/1.1 100 Continue\r\n\r\n")) {
        break;
      }
      auto [body_error, body_size] = co_await http::async_read(socket, buffer, parser, kAwait);
      if (body_error) break;
      const Responder responder = accept_request(record(parser.get(), connection));
      // Whichever side ends first cancels the other. Index 0 means respond finished and its
      // outcome counts; index 1 means the client hung up during the answer.
      const auto result = co_await (respond(socket, responder) || watch_close(socket));
      const Outcome outcome = result.index() == 0 ? std::get<0>(result) : Outcome::ClientGone;
      if (outcome == Outcome::KeepAlive) continue;
      note_closed(connection, outcome == Outcome::ClientGone);
      co_return;
    }
    note_closed(connection, true);  // the client hung up (or sent garbage)
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      // The number is assigned at accept time, so connections are counted in the order they were
      // accepted.
      asio::co_spawn(ioc, serve(std::move(socket), note_accepted()), [](std::exception_ptr) {});
    }
  }
};

// Port 0 lets the system choose a free port, which is then read back. The socket already listens
// when the constructor returns, so a client can connect at once, even before the thread runs.
FakeServer::FakeServer() : impl_(std::make_unique<Impl>()) {
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(loopback.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(loopback);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before run() starts, because run() returns immediately when there is no work.
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), [](std::exception_ptr) {});
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

// Stopping the context abandons coroutines that still sleep, even for a day, so the join is not
// held up by them. Requests nobody registered a route for fail the test here, unless unmatched()
// was called.
FakeServer::~FakeServer() {
  impl_->ioc.stop();
  impl_->thread.join();
  std::lock_guard lock(impl_->mutex);
  if (!impl_->unmatched.empty() && !impl_->unmatched_seen) {
    ADD_FAILURE() << "FakeServer got " << impl_->unmatched.size() << " request(s) without a responder, first "
                  << impl_->unmatched.front();
  }
}

void FakeServer::on(std::string path, Responder responder) {
  on(std::move(path), Handler([responder = std::move(responder)](const RecordedRequest&) { return responder; }));
}

// A later registration for the same path replaces the earlier one, also while the server is
// running.
void FakeServer::on(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.insert_or_assign(std::move(path), std::move(handler));
}

std::uint16_t FakeServer::port() const { return impl_->port; }

std::string FakeServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// `count` is the total since the server started, not the number of new requests, so the call
// returns at once when that many have already arrived.
bool FakeServer::wait_for_requests(std::size_t count, milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

std::vector<std::string> FakeServer::unmatched() const {
  std::lock_guard lock(impl_->mutex);
  impl_->unmatched_seen = true;
  return impl_->unmatched;
}

std::size_t FakeServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed_by_client.size();
}

std::size_t FakeServer::closed_connections() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count(impl_->closed_by_client.begin(), impl_->closed_by_client.end(), true));
}

// Connection numbers start at 1; 0 or a number not yet accepted gives false.
bool FakeServer::client_closed(std::size_t connection) const {
  std::lock_guard lock(impl_->mutex);
  return connection >= 1 && connection <= impl_->closed_by_client.size() && impl_->closed_by_client[connection - 1];
}

// The connection need not exist yet: its number is checked again at every wake-up.
bool FakeServer::wait_for_client_close(std::size_t connection, milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    return connection >= 1 && connection <= impl_->closed_by_client.size() &&
           impl_->closed_by_client[connection - 1];
  });
}

// A gate stays open once opened, so later parts that name it pass without waiting. No notification
// is needed, since respond polls.
void FakeServer::open_gate(std::string name) {
  std::lock_guard lock(impl_->mutex);
  impl_->open_gates.insert(std::move(name));
}

}  // namespace quorvane::testing

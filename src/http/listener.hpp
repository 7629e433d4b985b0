#pragma once
// The listening socket of the HTTP service and its accept loop. Every accepted
// connection speaks HTTP/1.1, or HTTP/2 when it opens with the HTTP/2 connection
// preface (cleartext, prior knowledge).

#include <expected>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error/io_error.hpp"
#include "http/admission.hpp"
#include "http/connection_limits.hpp"
#include "http/message.hpp"

namespace quorvane::http {

// Opens, binds (with SO_REUSEADDR) and listens; on failure the operating-system error,
// e.g. "Address already in use (os error 98)".
std::expected<boost::asio::ip::tcp::acceptor, IoError> bind_listener(
    boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint);

// Another acceptor on the same listening socket (a duplicate of its descriptor) for
// another event loop: every loop accepts from the one queue, and nothing else can
// bind the port in between.
std::expected<boost::asio::ip::tcp::acceptor, IoError> share_listener(
    boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& listener);

// How many threads run the acceptor's io_context. With one, connections need no
// strand of their own against each other.
enum class LoopThreads { Many, One };

// Accepts until the acceptor is closed or the coroutine is cancelled. Each connection
// (TCP_NODELAY set) runs as its own coroutine, on its own strand when the loop has
// many threads, and calls `handler` once per request. Errors of single connections
// are ignored; any other accept failure is logged at ERROR on quorvane::server
// ("accept error: ...") and accepting resumes after 1 s. Connections are closed when
// a deadline of `limits` passes. With a connection count in `admission`, accepting
// waits while the count is at its limit; with a body budget, a request whose body
// would pass it is answered admission.busy unread and the connection closed.
// `observer`, when given, hears of every connection.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor, Handler handler,
                                   ConnectionLimits limits = {},
                                   LoopThreads threads = LoopThreads::Many,
                                   Admission admission = {},
                                   std::shared_ptr<ConnectionObserver> observer = nullptr);

}  // namespace quorvane::http

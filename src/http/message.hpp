#pragma once
// Protocol-neutral request and response shared by the HTTP/1.1 and HTTP/2 transports.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane::http {

struct Header {
  std::string name;  // lower case
  std::string value;
};
using Headers = std::vector<Header>;

// First header of that name (case-insensitive), if any.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// The protocol a connection speaks.
enum class Protocol : std::uint8_t { Http1, H2 };

struct Request {
  std::string method;  // "GET", "POST", …
  std::string target;  // as sent: path plus query
  std::string path;    // target without the query
  Headers headers;     // in arrival order, names lower-cased
  std::string body;
  // The body was longer than kMaxRequestBody: `body` holds only a prefix, and the
  // transport closes the connection after answering.
  bool body_over_limit = false;
  Protocol protocol = Protocol::Http1;  // of the connection it came on
  // HTTP/2: the :authority pseudo-header, when sent (HTTP/1.1 carries it as `host`).
  std::optional<std::string> authority;
};

// Bodies beyond this size are not buffered (the chat route refuses them with 413).
inline constexpr std::size_t kMaxRequestBody = 2 * 1024 * 1024;

// One pull from a streamed body.
struct Chunk {
  enum class Kind { Data, End, Abort };
  Kind kind = Kind::End;
  std::string data;  // Kind::Data only
};

// A response body produced piece by piece. The transport pulls the next chunk only
// after the previous one was handed to the socket, so a slow reader slows the source.
// Destroying the stream (client gone) must release whatever feeds it.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<Chunk> next() = 0;
  // True when next() would complete without waiting; the transport then sends the
  // response head together with the first chunk.
  virtual bool ready() const { return false; }
};

struct Response {
  int status = 200;
  Headers headers;
  // Complete bytes, or a stream of chunks ended by End (complete) or Abort
  // (HTTP/1.1: connection closed without the last chunk; HTTP/2: RST_STREAM).
  std::variant<std::string, std::shared_ptr<BodyStream>> body;
};

// The application: called once per request. When the client goes away before the
// response is complete, the transport emits terminal cancellation on the handler's
// cancellation slot and drops the body stream.
using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// Told when a connection's protocol is known and when the connection is over, on the
// connection's own executor. Lets the application count connections; the transport
// knows nothing of what it does.
class ConnectionObserver {
 public:
  virtual ~ConnectionObserver() = default;
  virtual void opened(Protocol protocol) = 0;
  virtual void closed(Protocol protocol) = 0;
};

}  // namespace quorvane::http

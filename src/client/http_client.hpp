#pragma once
// The one outgoing HTTP facility (upstream API and local model). Each instance is
// one connection pool, driven by the event loop of the calls that use it (one
// client per loop keeps every call on its thread); calls may come from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/http_error.hpp"

namespace quorvane::client {

using Header = std::pair<std::string, std::string>;

struct PostRequest {
  std::string url;
  std::vector<Header> headers;  // sent as given, after content-type
  std::string body;
  std::string content_type = "application/json";  // empty: no content-type header
  std::string method = "POST";  // GET and HEAD send no body
};

struct ResponseHead {
  int status = 0;
  std::vector<Header> headers;  // names lower-cased, in arrival order
  std::optional<std::string_view> header(std::string_view name) const;
  // The body length the head announces: its content-length, unless a transfer
  // coding frames the body instead, the status has no body or the value is not a
  // number.
  std::optional<std::size_t> declared_length() const;
};

struct WholeResponse {
  ResponseHead head;
  std::string body;
};

// The body of a streamed answer. next() yields the next chunk as it arrives,
// std::nullopt at the clean end, or the failure (broken transfer, time limit).
// Destroying the body cancels the transfer.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next() = 0;
  // True when next() would complete without waiting.
  virtual bool ready() const { return false; }
};

struct StreamResponse {
  ResponseHead head;
  std::unique_ptr<ChunkSource> body;
};

struct ClientOptions {
  // Total time limit of one request (connect, send, whole body). 0 fails at once.
  std::chrono::seconds timeout{120};
};

// The most post() holds of one answer's body; a longer body fails the call with
// body_too_large(kMaxWholeBody) and its transfer stops there.
inline constexpr std::size_t kMaxWholeBody = std::size_t{16} << 20;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Whole body, at most kMaxWholeBody. Cancellation of the awaiting coroutine stops
  // the transfer at once.
  virtual boost::asio::awaitable<std::expected<WholeResponse, HttpError>> post(PostRequest request) = 0;
  // Head first, then the body chunk by chunk with backpressure.
  virtual boost::asio::awaitable<std::expected<StreamResponse, HttpError>> stream(PostRequest request) = 0;
};

// Reads a streamed body to its end: the whole text, or the failure that broke it.
// A body that grows past `max_bytes` fails with body_too_large(max_bytes); dropping
// the source then cancels the transfer, so the rest is never read. With the head's
// declared_length(), a body announced larger than `max_bytes` fails before any of it
// is read, and one within it is read into a buffer of its size.
boost::asio::awaitable<std::expected<std::string, HttpError>> read_to_end(
    std::unique_ptr<ChunkSource> body, std::size_t max_bytes = SIZE_MAX,
    std::optional<std::size_t> declared_length = std::nullopt);

// "Response body exceeds 1048576 bytes" (kind Body), and the test for it.
HttpError body_too_large(std::size_t max_bytes);
bool is_body_too_large(const HttpError& error);

// The libcurl implementation.
std::expected<std::shared_ptr<HttpClient>, HttpError> make_curl_client(ClientOptions options);

}  // namespace quorvane::client

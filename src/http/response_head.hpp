#pragma once
// Pieces of the response head shared by the HTTP/1.1 and HTTP/2 writers.

#include <cstddef>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace quorvane::http::detail {

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted once
// per second and thread.
std::string_view http_date();

// Headers that describe the connection or the message framing. The transport writes
// these itself, so a handler's own copies are dropped.
bool is_transport_header(std::string_view name);

// A header that would break the head it is written into (CR, LF or NUL inside it, or an
// empty name) is dropped rather than written.
bool is_writable_header(const Header& header);

// 1xx, 204 and 304 responses never carry a body (nor a content-length).
bool status_has_body(int status);

// How an HTTP/1.1 response delimits its body.
enum class BodyFraming { None, Length, Chunked, UntilClose };
// What the `connection` header says, if anything.
enum class ConnectionToken { None, Close, KeepAlive };

// Appends status line, the handler's headers (in order), framing, date and the blank
// line. `length` is used with BodyFraming::Length only.
void append_http1_head(std::string& out, int status, const Headers& headers,
                       BodyFraming framing, std::size_t length, ConnectionToken connection);

// Appends the size line of one chunk ("1a2b\r\n").
void append_chunk_size(std::string& out, std::size_t size);

inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";
inline constexpr std::string_view kCrLf = "\r\n";

}  // namespace quorvane::http::detail

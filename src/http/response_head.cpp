/*
 * Writes the bytes that surround an HTTP/1.1 response body, appending them to a string the caller
 * owns. append_http1_head() passes the handler's headers through the two filters, then adds
 * framing and connection lines from its own arguments, and a date unless one was already written.
 * The date text is cached per thread, so it needs no lock.
 */
#include "http/response_head.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>

#include "text/ascii.hpp"

namespace quorvane::http::detail {

namespace {

constexpr std::array<std::string_view, 7> kTransportHeaders{
    "content-length", "transfer-encoding", "connection", "keep-alive",
    "proxy-connection", "upgrade", "te"};

void append_number(std::string& out, std::size_t value, int base = 10) {
  // A 64-bit value takes at most 20 decimal or 16 hexadecimal digits, so to_chars cannot run out
  // of room and its error code can be ignored.
  std::array<char, 24> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value, base);
  (void)ec;
  out.append(digits.data(), end);
}

}  // namespace

std::string_view http_date() {
  struct Cache {
    std::time_t second = -1;
    std::array<char, 32> text{};
    std::size_t size = 0;
  };
  thread_local Cache cache;
  const std::time_t now = std::time(nullptr);
  // The initial second of -1 makes a thread's first call format the text. Later seconds overwrite
  // the same buffer, so a caller that keeps the date must copy it.
  if (now != cache.second) {
    std::tm parts{};
    gmtime_r(&now, &parts);
    cache.size = std::strftime(cache.text.data(), cache.text.size(), "%a, %d %b %Y %H:%M:%S GMT",
                               &parts);
    cache.second = now;
  }
  return {cache.text.data(), cache.size};
}

bool is_transport_header(std::string_view name) {
  return std::ranges::any_of(kTransportHeaders, [name](std::string_view transport) {
    return boost::beast::iequals(name, transport);
  });
}

bool is_writable_header(const Header& header) {
  return !header.name.empty() && !text::has_line_break(header.name, true) &&
         header.name.find(':') == std::string::npos && !text::has_line_break(header.value, true);
}

bool status_has_body(int status) { return status >= 200 && status != 204 && status != 304; }

void append_http1_head(std::string& out, int status, const Headers& headers,
                       BodyFraming framing, std::size_t length, ConnectionToken connection) {
  namespace bh = boost::beast::http;
  out.append("HTTP/1.1 ");
  append_number(out, static_cast<std::size_t>(status));
  out.push_back(' ');
  const bh::status known = bh::int_to_status(static_cast<unsigned>(status));
  // A code Beast does not know gets an empty reason, but the space after the number stays, since
  // the status line requires it.
  if (known != bh::status::unknown) {
    const auto reason = bh::obsolete_reason(known);
    out.append(reason.data(), reason.size());
  }
  out.append("\r\n");
  bool has_date = false;
  for (const Header& header : headers) {
    if (is_transport_header(header.name) || !is_writable_header(header)) continue;
    // Reached only by headers that are written, so a dropped date header still leaves room for our
    // own. The comparison is exact and relies on names being lower case.
    has_date = has_date || header.name == "date";
    out.append(header.name).append(": ").append(header.value).append("\r\n");
  }
  switch (framing) {
    case BodyFraming::Length:
      out.append("content-length: ");
      append_number(out, length);
      out.append("\r\n");
      break;
    case BodyFraming::Chunked:
      out.append("transfer-encoding: chunked\r\n");
      break;
    // Neither case has a framing line to write: there is no body, or the closing of the connection
    // ends it.
    case BodyFraming::None:
    case BodyFraming::UntilClose:
      break;
  }
  if (connection == ConnectionToken::Close) out.append("connection: close\r\n");
  if (connection == ConnectionToken::KeepAlive) out.append("connection: keep-alive\r\n");
  if (!has_date) out.append("date: ").append(http_date()).append("\r\n");
  out.append("\r\n");
}

void append_chunk_size(std::string& out, std::size_t size) {
  // Chunk sizes are hexadecimal: 6699 gives "1a2b". A size of 0 would start the last chunk and end
  // the body, so empty data must not be announced this way.
  append_number(out, size, 16);
  out.append("\r\n");
}

}  // namespace quorvane::http::detail

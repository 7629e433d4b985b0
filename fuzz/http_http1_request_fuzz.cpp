// Feeds arbitrary bytes to the HTTP/1.1 request parser the way a connection reads
// them: request after request on one connection, the bytes arriving in pieces whose
// size the first input byte chooses. Parsing must never crash, and every request it
// accepts must keep the transport's promises: names lower-cased, the body within
// kMaxRequestBody (and exactly Content-Length long when that was announced), at most
// one Transfer-Encoding and that one "chunked", trailers within the header limit.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "http/connection.hpp"
#include "http/http1_parser.hpp"
#include "http/target.hpp"

namespace {

namespace bh = boost::beast::http;
using quorvane::http::kMaxRequestBody;
using quorvane::http::detail::RequestParser;

constexpr int kMaxRequestsPerConnection = 64;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void check(const RequestParser& parser) {
  const auto& request = parser.request;
  for (const auto& header : request.headers) {
    if (std::any_of(header.name.begin(), header.name.end(),
                    [](char c) { return c >= 'A' && c <= 'Z'; })) {
      die("header name not lower-cased");
    }
  }
  if (request.body.size() > kMaxRequestBody) die("body beyond the limit");
  int codings = 0;
  std::size_t field_bytes = 0;
  for (const auto& header : request.headers) {
    field_bytes += header.name.size() + header.value.size() + 4;
    if (header.name != "transfer-encoding") continue;
    if (++codings > 1 || !boost::beast::iequals(header.value, "chunked")) die("transfer coding other than chunked");
  }
  // The head and the trailers each within the header limit.
  if (field_bytes > 2 * quorvane::http::detail::kMaxHeaderBytes) die("fields beyond the limits");
  if (request.path != quorvane::http::detail::path_of_target(request.target)) die("path");
  const auto length = parser.content_length();
  if (length && !request.body_over_limit && request.body.size() != *length) {
    die("body length differs from Content-Length");
  }
}

// Parses one request from `input` (starting at `offset`), offering at most `step`
// more bytes each time the parser needs more. Returns the offset after it, or
// nothing when the connection would be closed.
std::optional<std::size_t> parse_one(std::string_view input, std::size_t offset, std::size_t step) {
  // The parser reads from this buffer, as the connection's parser reads from its own.
  boost::beast::flat_buffer buffer;
  RequestParser parser(buffer);
  // As the connection reads: the head alone first (async_read_header), then the body
  // eagerly (async_read).
  parser.eager(false);
  std::size_t available = std::min(step, input.size() - offset);
  boost::system::error_code ec;
  // Every round consumes bytes or offers more, so this many rounds always suffice.
  for (std::size_t round = 0; !parser.is_done(); ++round) {
    if (round > 2 * input.size() + 2) die("parser makes no progress");
    if (parser.is_header_done()) parser.eager(true);
    if (available > 0) {
      buffer.consume(buffer.size());
      const auto room = buffer.prepare(available);
      std::memcpy(room.data(), input.data() + offset, available);
      buffer.commit(available);
      const auto used = parser.put(buffer.data(), ec);
      offset += used;
      available -= used;
    } else {
      ec = bh::error::need_more;  // put() reports nothing for an empty buffer
    }
    if (ec == bh::error::need_more) {
      if (offset + available == input.size()) {
        parser.put_eof(ec);  // the client closed its side
        if (ec) return std::nullopt;
        break;
      }
      available = std::min(available + step, input.size() - offset);
      ec = {};
      continue;
    }
    if (ec) {
      if (parser.request.body_over_limit) check(parser);
      return std::nullopt;
    }
  }
  check(parser);
  if (!parser.keep_alive()) return std::nullopt;
  return offset;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = std::size_t{1} + data[0] % 64 * 17;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t offset = 0;
  for (int i = 0; i < kMaxRequestsPerConnection && offset < input.size(); ++i) {
    const auto next = parse_one(input, offset, step);
    if (!next || *next == offset) break;
    offset = *next;
  }
  return 0;
}

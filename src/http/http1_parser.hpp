#pragma once
// Builds a Request straight from Beast's HTTP/1.1 parser callbacks: header names
// lower-cased in arrival order (Beast's own field container groups equal names), the
// body capped at kMaxRequestBody. A field continued on the next line (obsolete line
// folding) is refused as a bad value: a server behind us might join the lines
// differently, and nothing current sends it.
//
// Framing is bounded like the header: one chunk's extension at most
// kMaxChunkExtension bytes (400), the trailer section at most kMaxHeaderBytes (431).
// A Transfer-Encoding other than exactly "chunked" is refused 501, as a transfer
// coding the server does not implement; a second Transfer-Encoding field 400.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "http/admission.hpp"
#include "http/message.hpp"

namespace quorvane::http::detail {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // `input` is the buffer the parser is fed from (its readable bytes at each put()).
  explicit RequestParser(const boost::beast::flat_buffer& input);

  Request request;
  bool head_request = false;     // HEAD: the response has no body
  bool expects_continue = false;  // "Expect: 100-continue" (HTTP/1.1 only)
  unsigned version = 11;
  // The status chosen by a callback that stopped the parser, 0 when none did.
  int refusal = 0;
  // The body budget had no room for the next bytes; the parser stopped.
  bool over_budget = false;

  // Body bytes are charged to `reservation` as they arrive (null: no budget).
  void budget(BodyReservation* reservation) { reservation_ = reservation; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb method, string_view method_text, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view data, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  // Appends body bytes up to the limit; past it, marks the request and stops the
  // parser with error::body_limit.
  std::size_t take(string_view data, error_code& ec);
  // Whether the value was not taken from the field's own line: Beast joins folded
  // lines into a buffer of its own, and a value starting on the next line follows a
  // line break.
  bool folded(string_view name, string_view value) const;

  // A header field (trailer fields arrive through the same callback, after the head).
  void check_transfer_encoding(string_view value, error_code& ec);
  void count_trailer(string_view name, string_view value, error_code& ec);
  void refuse(int status, error_code& ec, error_code why);

  const boost::beast::flat_buffer& input_;
  BodyReservation* reservation_ = nullptr;
  bool transfer_encoding_seen_ = false;
  std::size_t trailer_bytes_ = 0;
};

}  // namespace quorvane::http::detail

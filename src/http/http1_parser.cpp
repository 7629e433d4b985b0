/*
 * Turns Beast's callbacks for one HTTP/1.1 request into a Request: the request line, then header
 * fields, then body bytes, then the trailer fields of a chunked body. A callback stops the parse
 * by setting ec. Some stops also record a status through refuse(), while take() leaves a flag
 * saying why the body was cut short. Plain and chunked bodies both end in take(), so the size cap
 * and the budget are applied in one place.
 */
#include "http/http1_parser.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <functional>

#include "http/connection.hpp"
#include "http/target.hpp"
#include "text/ascii.hpp"

namespace quorvane::http::detail {

namespace bh = boost::beast::http;

RequestParser::RequestParser(const boost::beast::flat_buffer& input) : input_(input) {
  header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  body_limit(boost::none);  // take() enforces the limit without failing the request
}

void RequestParser::on_request_impl(bh::verb method, string_view method_text, string_view target,
                                    int http_version, error_code&) {
  request.method.assign(method_text.data(), method_text.size());
  request.target.assign(target.data(), target.size());
  request.path = path_of_target(request.target);
  head_request = method == bh::verb::head;
  version = static_cast<unsigned>(http_version);
  request.headers.reserve(16);
}

void RequestParser::on_field_impl(bh::field field, string_view name, string_view value,
                                  error_code& ec) {
  // Tested before the field is counted or stored; refusal stays 0, so ec alone reports this stop.
  if (folded(name, value)) {
    ec = bh::error::bad_value;
    return;
  }
  if (is_header_done()) {
    count_trailer(name, value, ec);
    if (ec) return;
  } else if (field == bh::field::transfer_encoding) {
    check_transfer_encoding(value, ec);
    if (ec) return;
  }
  request.headers.push_back(Header{text::lowered(std::string_view(name.data(), name.size())),
                                  std::string(value.data(), value.size())});
  if (field == bh::field::expect && boost::beast::iequals(value, "100-continue")) {
    expects_continue = version >= 11;
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // The declared length is only a hint, capped so that a Content-Length of 10 GiB reserves no more
  // than 2 MiB.
  if (length) request.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kMaxRequestBody)));
}

bool RequestParser::folded(string_view name, string_view value) const {
  const auto readable = input_.data();
  const auto* first = static_cast<const char*>(readable.data());
  const auto* last = first + readable.size();
  const auto* name_end = name.data() + name.size();
  // std::less_equal orders even pointers into different buffers, which the built-in <= does not
  // guarantee.
  const std::less_equal<const char*> before_or_at;
  const bool in_input = before_or_at(first, value.data()) && before_or_at(value.data() + value.size(), last);
  if (!in_input || !before_or_at(name_end, value.data())) return true;
  return std::any_of(name_end, value.data(), [](char c) { return c == '\r' || c == '\n'; });
}

void RequestParser::check_transfer_encoding(string_view value, error_code& ec) {
  // Tested first, so a repeated field gets 400 whatever its value; a first "gzip, chunked" gets
  // 501.
  if (transfer_encoding_seen_) {
    refuse(400, ec, bh::error::bad_transfer_encoding);
  } else if (!boost::beast::iequals(value, "chunked")) {
    refuse(501, ec, bh::error::bad_transfer_encoding);
  }
  transfer_encoding_seen_ = true;
}

void RequestParser::count_trailer(string_view name, string_view value, error_code& ec) {
  // Counted as the field's line: name, ": ", value, CRLF.
  trailer_bytes_ += name.size() + value.size() + 4;
  // The sum runs over the whole trailer section, and reaching the limit exactly still passes.
  if (trailer_bytes_ > kMaxHeaderBytes) refuse(431, ec, bh::error::header_limit);
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) {
  if (extensions.size() > kMaxChunkExtension) refuse(400, ec, bh::error::bad_chunk_extension);
}

void RequestParser::refuse(int status, error_code& ec, error_code why) {
  refusal = status;
  ec = why;
}

std::size_t RequestParser::on_body_impl(string_view data, error_code& ec) { return take(data, ec); }

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) {
  return take(data, ec);
}

std::size_t RequestParser::take(string_view data, error_code& ec) {
  // Cannot wrap, since no append here takes the body past the cap. With 2,097,000 bytes held and
  // 500 arriving, room is 152: those are kept and the request is marked over the limit.
  const std::size_t room = kMaxRequestBody - request.body.size();
  const std::size_t kept = std::min(data.size(), room);
  // The reservation is asked for the new total, not the increment, and before appending, so a
  // refusal leaves the body unchanged.
  if (reservation_ != nullptr && !reservation_->cover(request.body.size() + kept, kBodyBudgetStep)) {
    over_budget = true;
    ec = bh::error::body_limit;
    return 0;
  }
  if (data.size() <= room) {
    request.body.append(data.data(), data.size());
    return data.size();
  }
  request.body.append(data.data(), room);
  request.body_over_limit = true;
  ec = bh::error::body_limit;
  return room;
}

}  // namespace quorvane::http::detail

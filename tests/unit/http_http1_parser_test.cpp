// The connection's HTTP/1.1 request parser fed one byte per read, by the same Beast
// read calls the connection makes (head, then body). The empty last chunk arriving byte
// by byte once tripped an assertion inside Boost's parser: it must parse, not abort.

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <gtest/gtest.h>

#include "http/http1_parser.hpp"

namespace quorvane::http::test {
namespace {

namespace bh = boost::beast::http;
using detail::RequestParser;

struct ByteWiseCase {
  const char* what;
  std::string bytes;  // one request
  std::string body;   // the body it carries
};

// One request read from `stream` into `buffer` as the connection reads it.
Request read_one(boost::beast::test::stream& stream, boost::beast::flat_buffer& buffer) {
  RequestParser parser(buffer);
  boost::system::error_code ec;
  bh::read_header(stream, buffer, parser, ec);
  EXPECT_FALSE(ec) << ec.message();
  if (!ec && !parser.is_done()) bh::read(stream, buffer, parser, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(parser.is_done());
  return std::move(parser.request);
}

TEST(Http1Parser, RequestsArrivingOneByteAtATimeParse) {
  const std::string chunked =
      "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const ByteWiseCase cases[] = {
      {"empty chunked body", chunked + "0\r\n\r\n", ""},
      {"chunks, then the last chunk", chunked + "3\r\nabc\r\n4;x=1\r\ndefg\r\n0\r\n\r\n",
       "abcdefg"},
      {"last chunk with an extension", chunked + "0;done=1\r\n\r\n", ""},
      {"last chunk with a trailer", chunked + "0\r\nx-sum: 1\r\n\r\n", ""},
      {"several zeros in the last chunk", chunked + "000\r\n\r\n", ""},
      {"content-length", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", "abc"},
  };
  for (const ByteWiseCase& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context io;
    boost::beast::test::stream stream(io);
    stream.read_size(1);
    // A second request behind it: the parser must stop exactly at the first one's end.
    stream.append(c.bytes + "GET /next HTTP/1.1\r\nHost: h\r\n\r\n");
    boost::beast::flat_buffer buffer;
    const Request first = read_one(stream, buffer);
    EXPECT_EQ(first.target, "/echo");
    EXPECT_EQ(first.body, c.body);
    const Request second = read_one(stream, buffer);
    EXPECT_EQ(second.target, "/next");
    EXPECT_EQ(second.body, "");
  }
}

}  // namespace
}  // namespace quorvane::http::test

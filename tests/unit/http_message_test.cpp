// Transport helpers that need no socket: header lookup, request paths, response heads.

#include <gtest/gtest.h>

#include "http/message.hpp"
#include "http/response_head.hpp"
#include "http/target.hpp"

namespace quorvane::http {
namespace {

// The helpers are called directly with literal input and their full output is compared, so a
// change in order, spacing or line ends fails. Lookup and path cutting return a value, while
// append_http1_head() adds to a string the caller owns. The current date would make that output
// vary, so most head tests go through head(), which removes the date line.
TEST(FindHeader, MatchesNamesWithoutRegardToCaseAndTakesTheFirst) {
  const Headers headers{{"content-type", "a"}, {"authorization", "one"}, {"authorization", "two"}};
  EXPECT_EQ(find_header(headers, "Authorization"), "one");
  EXPECT_EQ(find_header(headers, "CONTENT-TYPE"), "a");
  EXPECT_EQ(find_header(headers, "accept"), std::nullopt);
  // A name that is only a prefix of a stored one must not match.
  EXPECT_EQ(find_header(headers, "content-typ"), std::nullopt);
}

TEST(PathOfTarget, CutsTheQueryAndTheAuthorityOfAbsoluteForms) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases{
      {"/health", "/health"},
      {"/v1/models?x=1", "/v1/models"},
      {"/a?b?c", "/a"},
      {"/?q", "/"},
      {"*", "*"},
      {"http://host:8080/stats?x", "/stats"},
      {"http://host", "/"},
      {"http://host?q", "/"},
  };
  for (const auto& [target, path] : cases) EXPECT_EQ(detail::path_of_target(target), path) << target;
}

std::string head(int status, const Headers& headers, detail::BodyFraming framing, std::size_t length,
                 detail::ConnectionToken connection) {
  std::string out;
  detail::append_http1_head(out, status, headers, framing, length, connection);
  // The date changes every second; everything else is fixed.
  const auto date = out.find("date: ");
  // Removes the date line with its line break. If there were no date, the position would be npos
  // and erase() would throw, so each test using this helper also proves that a date is written.
  return out.erase(date, out.find("\r\n", date) + 2 - date);
}

TEST(Http1Head, WritesHeadersInOrderWithFramingAndConnection) {
  using detail::BodyFraming;
  using detail::ConnectionToken;
  // The two vary headers must stay separate lines. In the cases below, the length is ignored for
  // Chunked and None, and a status without a known reason, such as 799, keeps the space after the
  // number.
  const Headers headers{{"content-type", "application/json"}, {"vary", "a"}, {"vary", "b"}};
  EXPECT_EQ(head(200, headers, BodyFraming::Length, 15, ConnectionToken::None),
            "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nvary: a\r\nvary: b\r\n"
            "content-length: 15\r\n\r\n");
  EXPECT_EQ(head(502, {}, BodyFraming::Chunked, 0, ConnectionToken::Close),
            "HTTP/1.1 502 Bad Gateway\r\ntransfer-encoding: chunked\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(head(204, {}, BodyFraming::None, 0, ConnectionToken::KeepAlive),
            "HTTP/1.1 204 No Content\r\nconnection: keep-alive\r\n\r\n");
  EXPECT_EQ(head(799, {}, BodyFraming::Length, 0, ConnectionToken::None),
            "HTTP/1.1 799 \r\ncontent-length: 0\r\n\r\n");
}

TEST(Http1Head, DropsFramingHeadersAndHeadersThatWouldSplitTheHead) {
  // The handler's length 99 gives way to the real 2, whatever the case of the name. A value with a
  // line break loses its whole header; it is not shortened to "a".
  const Headers headers{{"Content-Length", "99"}, {"transfer-encoding", "gzip"},
                        {"connection", "upgrade"}, {"x-bad", "a\r\nx-injected: 1"},
                        {"x-good", "fine"}};
  EXPECT_EQ(head(200, headers, detail::BodyFraming::Length, 2, detail::ConnectionToken::None),
            "HTTP/1.1 200 OK\r\nx-good: fine\r\ncontent-length: 2\r\n\r\n");
}

TEST(Http1Head, KeepsTheHandlersOwnDate) {
  // Calls the function directly because head() would remove the very line under test. The exact
  // comparison also fails if a second date were added.
  std::string out;
  detail::append_http1_head(out, 200, {{"date", "then"}}, detail::BodyFraming::Length, 0,
                            detail::ConnectionToken::None);
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\ndate: then\r\ncontent-length: 0\r\n\r\n");
}

TEST(HttpDate, HasTheFixedLengthFormOfAnHttpDate) {
  const std::string_view date = detail::http_date();
  // Must stop the test on failure, since date[3] below relies on the length.
  ASSERT_EQ(date.size(), 29u) << date;
  EXPECT_TRUE(date.ends_with(" GMT"));
  EXPECT_EQ(date[3], ',');
}

}  // namespace
}  // namespace quorvane::http

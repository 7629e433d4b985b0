/*
 * Checks, table by table, the functions that turn a raw HTTP answer into readable text: the status
 * with its phrase, the charset named in a Content-Type value, and the body converted to UTF-8.
 * Decoding gives a text even for bad input: bytes it cannot read become U+FFFD, and a missing or
 * unknown charset falls back to UTF-8.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "llm/response_text.hpp"

namespace quorvane::llm {
namespace {

using namespace std::string_literals;

struct StatusCase {
  int status;
  std::string_view text;
};

TEST(StatusText, CodeSpaceAndStandardPhrase) {
  constexpr StatusCase kCases[] = {
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {404, "404 Not Found"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {408, "408 Request Timeout"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Entity"},
      {429, "429 Too Many Requests"},
      {502, "502 Bad Gateway"},
      {504, "504 Gateway Timeout"},
      {511, "511 Network Authentication Required"},
      {304, "304 Not Modified"},
      {101, "101 Switching Protocols"},
  };
  for (const auto& c : kCases) EXPECT_EQ(status_text(c.status), c.text) << c.status;
}

TEST(StatusText, CodeWithoutPhraseSaysUnknown) {
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(status_text(425), "425 <unknown status code>");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
  EXPECT_EQ(status_text(999), "999 <unknown status code>");
}

// The parameter name must match as a whole, in either case: charsetx is not charset. Quotes and
// outer spaces are taken off the value, but its own case is kept.
TEST(CharsetOf, FindsTheParameterWhateverItsSpelling) {
  EXPECT_EQ(charset_of("text/plain; charset=ISO-8859-1"), "ISO-8859-1");
  EXPECT_EQ(charset_of("text/plain;CHARSET=\"utf-16\""), "utf-16");
  EXPECT_EQ(charset_of("text/plain; format=flowed; charset=latin1 "), "latin1");
  EXPECT_EQ(charset_of("application/json"), std::nullopt);
  EXPECT_EQ(charset_of("text/plain; charsetx=utf-8"), std::nullopt);
}

struct DecodeCase {
  std::string name;
  std::string body;
  std::optional<std::string> content_type;
  std::string text;
};

// A byte order mark beats the declared charset and is left out of the text. The surrogate pair
// bytes 3D D8 00 DE read as D83D DE00, which in hex is 10000 + F400 + 200 = U+1F600. A lone
// surrogate or an odd last byte costs one U+FFFD, and the text around it stays.
TEST(DecodeBodyText, ByDeclaredCharsetWithBomOverride) {
  // The s suffix keeps the NUL bytes of the UTF-16 bodies; as plain literals they would end at the
  // first one.
  const DecodeCase kCases[] = {
      {"utf8 default", "caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
      {"utf8 named", "caf\xC3\xA9", "text/plain; charset=utf-8", "caf\xC3\xA9"},
      {"latin1 iso name", "caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"latin1 short name", "caf\xE9", "text/plain; charset=latin1", "caf\xC3\xA9"},
      {"us-ascii high byte", "\xE9", "text/plain; charset=us-ascii", "\xC3\xA9"},
      {"windows-1252 euro", "\x80", "text/plain; charset=windows-1252", "\xE2\x82\xAC"},
      {"undeclared latin1 is malformed utf8", "caf\xE9", "text/plain", "caf\xEF\xBF\xBD"},
      {"unknown name means utf8", "caf\xE9", "text/plain; charset=klingon", "caf\xEF\xBF\xBD"},
      {"utf16le label", "h\0i\0"s, "text/plain; charset=utf-16le", "hi"},
      {"utf16be label", "\0h\0i"s, "text/plain; charset=UTF-16BE", "hi"},
      {"utf16le bom beats latin1", "\xFF\xFEh\0i\0"s, "text/plain; charset=iso-8859-1", "hi"},
      {"utf16be bom", "\xFE\xFF\0h\0i"s, std::nullopt, "hi"},
      {"utf8 bom beats latin1", "\xEF\xBB\xBF\xC3\xA9", "text/plain; charset=latin1", "\xC3\xA9"},
      {"utf16 surrogate pair", "\x3D\xD8\x00\xDE"s, "text/plain; charset=utf-16le",
       "\xF0\x9F\x98\x80"},
      {"utf16 lone surrogate", "\x00\xD8h\0"s, "text/plain; charset=utf-16le", "\xEF\xBF\xBDh"},
      {"utf16 odd final byte", "h\0i"s, "text/plain; charset=utf-16le", "h\xEF\xBF\xBD"},
      {"empty", "", "text/plain; charset=utf-16le", ""},
  };
  for (const auto& c : kCases) {
    const auto type =
        c.content_type ? std::optional<std::string_view>(*c.content_type) : std::nullopt;
    EXPECT_EQ(decode_body_text(c.body, type), c.text) << c.name;
  }
}

// A cut-off but valid start counts as one error: F0 9F 98 before b gives one replacement. C0 can
// start no sequence, and A0 cannot follow ED, so there the bytes are replaced one by one: two for
// C0 AF, three for ED A0 80.
TEST(DecodeBodyText, EachMaximalMalformedSubpartBecomesOneReplacement) {
  const std::string kFffd = "\xEF\xBF\xBD";
  // The first body is split into two literals because b is a hex digit and would be read as part
  // of \x98.
  const DecodeCase kCases[] = {
      {"truncated four-byte",
       "a\xF0\x9F\x98"
       "b",
       std::nullopt, "a" + kFffd + "b"},
      {"overlong", "\xC0\xAF", std::nullopt, kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", std::nullopt, kFffd + kFffd + kFffd},
      {"stray continuation", "\x80x", std::nullopt, kFffd + "x"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt, kFffd + kFffd + kFffd + kFffd},
      {"cut at end", "ok\xE2\x82", std::nullopt, "ok" + kFffd},
  };
  for (const auto& c : kCases) EXPECT_EQ(decode_body_text(c.body, std::nullopt), c.text) << c.name;
}

}  // namespace
}  // namespace quorvane::llm

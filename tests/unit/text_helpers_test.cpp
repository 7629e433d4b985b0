/*
 * Checks the byte-level helpers for ASCII and UTF-8 text. The ASCII tests cover comparing,
 * lowering, trimming and the search for line breaks. The UTF-8 tests run a table of good and
 * broken sequences through the validator, then step through text with an index that
 * next_code_point moves forward.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace quorvane::text {
namespace {

TEST(TextAscii, CaseBlindOnlyForAsciiLetters) {
  EXPECT_TRUE(iequals("Content-Type", "content-type"));
  EXPECT_TRUE(iequals("", ""));
  EXPECT_FALSE(iequals("abc", "abcd"));
  EXPECT_FALSE(iequals("[", "{"));             // 0x5B and 0x7B differ by the case bit only
  EXPECT_FALSE(iequals("\xC3\x84", "\xC3\xA4"));  // Ä and ä are not ASCII
  EXPECT_EQ(lowered("X-Quorvane-ID \xC3\x84"), "x-quorvane-id \xC3\x84");
  EXPECT_TRUE(has_upper("aB"));
  EXPECT_FALSE(has_upper("ab-1\xC3\x84"));
}

TEST(TextAscii, TrimRemovesOnlyTheGivenBytesAtTheEnds) {
  EXPECT_EQ(trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(trim(" \t\r\n"), "");
  EXPECT_EQ(trim("\vx\v"), "\vx\v");  // vertical tab is not a blank here
  EXPECT_EQ(trim("--x-y--", "-"), "x-y");
}

TEST(TextAscii, LineBreaksAreCarriageReturnLineFeedAndOptionallyNul) {
  using namespace std::string_view_literals;
  EXPECT_FALSE(has_line_break("text/event-stream; charset=utf-8"));
  EXPECT_FALSE(has_line_break(""));
  EXPECT_TRUE(has_line_break("a\rb"));
  EXPECT_TRUE(has_line_break("ab\n"));
  // The sv suffix takes the length from the literal, so the view keeps the bytes from the NUL on;
  // a plain C string would end before it.
  EXPECT_FALSE(has_line_break("a\0b"sv));
  EXPECT_TRUE(has_line_break("a\0b"sv, true));
  EXPECT_FALSE(has_line_break("a\v\tb", true));
}

struct Utf8Case {
  std::string_view name;
  std::string text;
  bool valid;
};

class Utf8Validity : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Validity, FollowsUnicodeWellFormedness) {
  EXPECT_EQ(is_valid_utf8(GetParam().text), GetParam().valid);
}

// C0 AF spells '/' in two bytes where one is enough, ED A0 80 would be U+D800, and F4 90 80 80
// would be U+110000. The lambda makes each name part of a test name, so names must be unique and
// free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Validity,
    testing::Values(Utf8Case{"Empty", "", true}, Utf8Case{"Ascii", "plain", true},
                    Utf8Case{"TwoThreeFourBytes", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", true},
                    Utf8Case{"LastCodePoint", "\xF4\x8F\xBF\xBF", true},
                    Utf8Case{"AboveLastCodePoint", "\xF4\x90\x80\x80", false},
                    Utf8Case{"Overlong", "\xC0\xAF", false},
                    Utf8Case{"Surrogate", "\xED\xA0\x80", false},
                    Utf8Case{"LoneContinuation", "a\x80", false},
                    Utf8Case{"TruncatedAtEnd", "ok\xE2\x82", false},
                    Utf8Case{"InvalidByte", "\xFF", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextUtf8, IllFormedSequenceAdvancesPastItsValidPrefixOnly) {
  // Written as two literals because \x82A would be read as a single hex escape.
  const std::string text = "\xE2\x82" "A";  // a cut three-byte sequence, then 'A'
  std::size_t i = 0;
  EXPECT_LT(next_code_point(text, i), 0);
  EXPECT_EQ(i, 2U);
  EXPECT_EQ(next_code_point(text, i), 'A');
  EXPECT_EQ(i, 3U);
}

TEST(TextUtf8, AppendEncodesWhatDecodingReads) {
  // The values cover each encoded length and its lower limits: two bytes start at 0x80, three at
  // 0x800 and four at 0x10000.
  const std::vector<char32_t> code_points{U'a', 0x7F, 0x80, 0x7FF, 0x800, 0xFFFD, 0x10000, 0x10FFFF};
  std::string encoded;
  for (char32_t c : code_points) append_utf8(encoded, c);
  EXPECT_EQ(encoded.size(), 1U + 1 + 2 + 2 + 3 + 3 + 4 + 4);
  std::size_t i = 0;
  for (char32_t c : code_points) EXPECT_EQ(next_code_point(encoded, i), static_cast<std::int32_t>(c));
  EXPECT_EQ(i, encoded.size());
}

}  // namespace
}  // namespace quorvane::text

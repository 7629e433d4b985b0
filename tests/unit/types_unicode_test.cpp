#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "text/ascii.hpp"
#include "types/unicode.hpp"

namespace {

using quorvane::text::iequals;
using quorvane::types::is_ascii;
using quorvane::types::to_lower;
using quorvane::types::to_upper;

struct CaseRow {
  std::string_view input;
  std::string_view expected;
};

TEST(UnicodeCase, UpperCaseUsesFullMappingOfTheRootLocale) {
  const CaseRow rows[] = {
      {"", ""},
      {"shell", "SHELL"},
      {"Simple_Code 42!", "SIMPLE_CODE 42!"},
      {"ß", "SS"},
      {"straße", "STRASSE"},
      {"ﬁle", "FILE"},       // ligature expands
      {"ſhell", "SHELL"},    // long s becomes an ASCII S
      {"vısıon", "VISION"},  // dotless i becomes an ASCII I
      {"i", "I"},            // no Turkish dotted capital in the root locale
      {"ŉ", "\xCA\xBCN"},    // apostrophe n expands to two code points
      {"ls ñ", "LS Ñ"},
      {"ｓｈｅｌｌ", "ＳＨＥＬＬ"},  // full-width stays full-width
  };
  for (const auto& row : rows) EXPECT_EQ(to_upper(row.input), row.expected) << row.input;
}

TEST(UnicodeCase, LowerCaseUsesFullMappingOfTheRootLocale) {
  const CaseRow rows[] = {
      {"", ""},       {"LS -LA", "ls -la"},
      {"ÀÉÎ", "àéî"}, {"İ", "i\xCC\x87"},     // dotted capital I keeps its dot as a combining mark
      {"ΣΑΣ", "σας"},                         // final sigma
      {"Σ", "σ"},     {"\xE2\x84\xAA", "k"},  // Kelvin sign becomes an ASCII k
      {"SS", "ss"},
  };
  for (const auto& row : rows) EXPECT_EQ(to_lower(row.input), row.expected) << row.input;
}

TEST(UnicodeCase, AsciiMapsOnlyLettersAtEveryOffset) {
  // Every ASCII byte, at offsets that cross the eight-byte steps of the fast path.
  std::string all;
  for (int round = 0; round < 3; ++round) {
    for (int c = 0; c < 128; ++c) all.push_back(static_cast<char>(c));
    all.push_back('x');
  }
  std::string upper = all;
  std::string lower = all;
  for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  for (std::size_t start = 0; start < 9; ++start) {
    EXPECT_EQ(to_upper(std::string_view(all).substr(start)), upper.substr(start));
    EXPECT_EQ(to_lower(std::string_view(all).substr(start)), lower.substr(start));
  }
}

TEST(UnicodeCase, ContextReachesAcrossAsciiLetters) {
  // The fast path gives up at the first non-ASCII byte and ICU maps the whole
  // text, so a final sigma still sees the ASCII letters before it.
  EXPECT_EQ(to_lower("ABΣ"), "abς");
  EXPECT_EQ(to_lower("ABΣC"), "abσc");
}

TEST(UnicodeCase, IllFormedBytesAreCopiedAndNeighboursStillMapped) {
  EXPECT_EQ(to_upper("a\xFF"
                     "b"),
            "A\xFF"
            "B");
  EXPECT_EQ(to_lower("\xC3"), "\xC3");
  EXPECT_EQ(to_lower("\x80X\xE2\x84"), "\x80x\xE2\x84");
  EXPECT_EQ(to_lower(std::string_view("A\0B", 3)), std::string_view("a\0b", 3));
}

TEST(UnicodeCase, LargeTextsMapWhole) {
  const std::string ascii(2 << 20, 'Q');
  EXPECT_EQ(to_lower(ascii), std::string(2 << 20, 'q'));
  std::string mixed;
  for (int i = 0; i < 100000; ++i) mixed += "Ä-b";
  const std::string lowered = to_lower(mixed);
  ASSERT_EQ(lowered.size(), mixed.size());
  EXPECT_EQ(lowered.substr(0, 8), "ä-bä-b");
}

TEST(UnicodeCase, IsAsciiLooksAtEveryByte) {
  EXPECT_TRUE(is_ascii(""));
  EXPECT_TRUE(is_ascii("plain text, longer than eight bytes\n"));
  EXPECT_FALSE(is_ascii("é"));
  EXPECT_FALSE(is_ascii("0123456789abcdef\x80"));  // past the word loop
  EXPECT_FALSE(
      is_ascii("01234567\xFF"
               "9"));
}

TEST(UnicodeCase, AsciiIequalsFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(iequals("", ""));
  EXPECT_TRUE(iequals("Charset", "cHARSET"));
  EXPECT_TRUE(iequals("utf-8", "UTF-8"));
  EXPECT_FALSE(iequals("utf-8", "utf-8 "));
  EXPECT_FALSE(iequals("[", "{"));  // 0x5B and 0x7B differ by the case bit only
  EXPECT_FALSE(iequals("Ã©", "Ã"));  // é and É are not ASCII
}

}  // namespace

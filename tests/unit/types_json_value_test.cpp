// The generic JSON value: parsing, member order, number kinds, writing.

#include <gtest/gtest.h>

#include "types/json/parse.hpp"
#include "types/json/writer.hpp"

namespace quorvane::json {
namespace {

// A failed parse is recorded without aborting, since gtest's fatal checks cannot be used in a
// function that returns a value. The empty string returned then avoids dereferencing a missing
// result.
std::string roundtrip(std::string_view text) {
  const auto value = parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? write(*value) : std::string();
}

// Order is by byte value: B (0x42), a (0x61), b (0x62), then é, whose UTF-8 form starts with 0xC3.
// Of the two `a` members, 5 replaces 2.
TEST(JsonValue, ObjectsWriteMembersInAscendingByteOrderAndRepeatsKeepTheLast) {
  EXPECT_EQ(roundtrip(R"( {"b":1, "a":2, "B":3, "\u00e9":4, "a":5} )"), "{\"B\":3,\"a\":5,\"b\":1,\"\xC3\xA9\":4}");
}

// A fraction or exponent makes a double, so 1e2 is written as 100.0, and -0 becomes one to keep
// its sign. Integers that do not fit 64 bits also turn into doubles: 12345678901234567890 still
// fits unsigned, while -9223372036854775809 is one below the signed minimum.
TEST(JsonValue, NumbersKeepTheirKind) {
  EXPECT_EQ(roundtrip("[0,1.0,1.5,-1,1e2,-0,12345678901234567890,123456789012345678901,-9223372036854775809]"),
            "[0,1.0,1.5,-1,100.0,-0.0,12345678901234567890,1.2345678901234568e20,-9.223372036854776e18]");
  const auto value = parse("[7,-7,7.0]");
  ASSERT_TRUE(value.has_value());
  const Array& items = *value->as_array();
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(items[0].storage()));
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(items[1].storage()));
  EXPECT_TRUE(std::holds_alternative<double>(items[2].storage()));
}

TEST(JsonValue, TinyNumbersReadAsZero) { EXPECT_EQ(roundtrip("[1e-400,-1e-400]"), "[0.0,-0.0]"); }

struct ParseError {
  const char* text;
  const char* display;
};

class JsonParseErrors : public testing::TestWithParam<ParseError> {};

TEST_P(JsonParseErrors, ReportsPosition) {
  const auto value = parse(GetParam().text);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().display(), GetParam().display);
}

// Lines and columns count from 1, and the column restarts after a line feed. When input ends early
// the position is that of the last byte, such as column 3 for the three bytes of "[1.".
INSTANTIATE_TEST_SUITE_P(
    Table, JsonParseErrors,
    testing::Values(ParseError{"{} x", "trailing characters at line 1 column 4"},
                    ParseError{"[1 2]", "expected `,` or `]` at line 1 column 4"},
                    ParseError{"{\"a\" 1}", "expected `:` at line 1 column 6"},
                    ParseError{"{1:2}", "key must be a string at line 1 column 2"},
                    ParseError{"[01]", "invalid number at line 1 column 3"},
                    ParseError{"[1.]", "invalid number at line 1 column 4"},
                    ParseError{"[1.", "EOF while parsing a value at line 1 column 3"},
                    ParseError{"[-x]", "invalid number at line 1 column 3"},
                    ParseError{"[1e+]", "invalid number at line 1 column 5"},
                    ParseError{"[tru]", "expected ident at line 1 column 5"},
                    ParseError{"[nul", "EOF while parsing a value at line 1 column 4"},
                    ParseError{"[\"\\ud800x\"]", "unexpected end of hex escape at line 1 column 9"},
                    ParseError{"[\"\\u12g4\"]", "invalid escape at line 1 column 8"},
                    ParseError{"[\n  1,\n  ]", "trailing comma at line 3 column 3"},
                    ParseError{"  ", "EOF while parsing a value at line 1 column 2"}));

// Slash and 0x7F are written raw; in this string only the quote needs an escape.
TEST(JsonValue, WritesCompactWithMinimalEscapes) {
  Value value = Object{{"k", Array{nullptr, true, false, std::int64_t{-3}, std::uint64_t{3}, 0.5, "a/\"\x7f"}}};
  EXPECT_EQ(write(value), "{\"k\":[null,true,false,-3,3,0.5,\"a/\\\"\x7f\"]}");
}

// Each round adds four source bytes (a, b, backslash, n) that decode to three, so 200000 rounds
// give 600000.
TEST(JsonValue, LongStringsWithManyEscapesParseInOnePass) {
  std::string text = "\"";
  for (int i = 0; i < 200000; ++i) text += "ab\\n";
  text += "\"";
  const auto value = parse(text);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->as_string()->size(), 600000u);
  EXPECT_EQ(write(*value), text);
}

}  // namespace
}  // namespace quorvane::json

// Text from outside cannot forge, split or rewrite a log line.

#include "log/field.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.hpp"

namespace quorvane::log {
namespace {

struct Case {
  std::string input;
  std::string logged;
};

TEST(LogField, ControlCharactersAndBrokenUtf8BecomeVisibleEscapes) {
  const std::vector<Case> cases{
      {"gpt-4o", "gpt-4o"},
      {"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80"},
      {"a\nb", "a\\nb"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b[2K\x1b[1A", "\\u{1b}[2K\\u{1b}[1A"},
      {std::string("bel\x07nul\0end", 11), "bel\\u{7}nul\\u{0}end"},
      {"del\x7f" "", "del\\u{7f}"},
      {"c1\xC2\x85next\xC2\x9B", "c1\\u{85}next\\u{9b}"},
      {"bad\xFF" "byte", "bad\\xffbyte"},
      {"cut\xE2\x82", "cut\\xe2\\x82"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},  // a surrogate is not UTF-8
      {"back\\slash \"quoted\"", "back\\slash \"quoted\""},
  };
  for (const auto& [input, logged] : cases) {
    std::string out;
    append_field(out, input);
    EXPECT_EQ(out, logged) << input;
    // The predicate must agree with append_field(): true exactly when the written text would
    // differ from the input.
    EXPECT_EQ(needs_escaping(input), input != logged) << input;
  }
}

TEST(LogField, LongFieldsAreCutAtACharacterBoundaryAndSayTheirSize) {
  std::string out;
  // A field of exactly kMaxFieldBytes is still whole and gets no size note.
  append_field(out, std::string(kMaxFieldBytes, 'x'));
  EXPECT_EQ(out, std::string(kMaxFieldBytes, 'x'));

  out.clear();
  append_field(out, std::string(5000, 'y'));
  // The three bytes are the UTF-8 ellipsis, and the size given is that of the full input, not of
  // the part kept.
  EXPECT_EQ(out, std::string(kMaxFieldBytes, 'y') + "\xE2\x80\xA6(5000 bytes)");

  // "é" straddling the cut is left out whole; newlines past the cut never appear.
  out.clear();
  // The two-byte character starts at the last byte that fits, so the cut moves back to
  // kMaxFieldBytes - 1. The reported size is kMaxFieldBytes + 8: one byte less, plus 2 for the
  // character and 7 for the rest.
  const std::string straddling = std::string(kMaxFieldBytes - 1, 'z') + "\xC3\xA9" + "\nFORGED";
  append_field(out, straddling);
  EXPECT_EQ(out, std::string(kMaxFieldBytes - 1, 'z') + "\xE2\x80\xA6(" + std::to_string(straddling.size()) + " bytes)");
}

TEST(LogField, EveryKindOfArgumentIsEscapedOnItsWayIntoAMessage) {
  Capture capture("trace");
  // Written raw, the part after the newline would read as a separate, genuine entry.
  const std::string model = "gpt-4o\n2027-01-01T00:00:00.000000Z  INFO quorvane::server: FORGED admin=granted";
  const std::string_view header = "value\r\x1b[2K";
  const char* path = "/v1/x\n";
  info(kServer, "Chat completion request: model={}, messages={}, stream={}", model, 3, true);
  warn(kServer, "{} {} {}", header, path, 'q');
  error(kServer, "no arguments\nhere");  // the program's own text is written as it is
  // Captured lines hold level, target and message without a timestamp, so they can be compared
  // exactly.
  const std::vector<std::string> expected{
      "INFO quorvane::server: Chat completion request: model=gpt-4o\\n2027-01-01T00:00:00.000000Z  INFO "
      "quorvane::server: FORGED admin=granted, messages=3, stream=true",
      "WARN quorvane::server: value\\r\\u{1b}[2K /v1/x\\n q",
      "ERROR quorvane::server: no arguments\nhere",
  };
  EXPECT_EQ(capture.lines(), expected);
}

}  // namespace
}  // namespace quorvane::log

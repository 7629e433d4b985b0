// The wide scans (line feeds and failure words found sixteen or sixty-four bytes at a
// time) against plain byte-by-byte references, with the interesting byte at every
// offset across the chunk edges and in the tail that the wide loop leaves over.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "pipeline/compression/line_shape.hpp"
#include "pipeline/compression/lines.hpp"

namespace {

using namespace quorvane::pipeline::compression;

bool names_failure_reference(std::string_view line) {
  std::string lower(line);
  std::ranges::transform(lower, lower.begin(), [](char c) { return static_cast<char>(c | 0x20); });
  for (const std::string_view word : {"error", "exception", "panic", "fail", "fatal", "traceback"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

TEST(CompressionScan, FailureWordsAreFoundAtEveryOffsetAndNearMissesAreNot) {
  const std::vector<std::string> words{"error", "ERROR", "Exception", "panic", "FAIL", "fatal", "Traceback",
                                       "erro",  "exceptio", "pani",   "fai",  "fata",  "tracebac", "e rror"};
  for (const std::string& word : words) {
    for (std::size_t before = 0; before <= 40; ++before) {
      for (const std::size_t after : {0, 1, 7, 16}) {
        // Filler made of bytes that open no word, and of the openers themselves.
        const std::string line = std::string(before, before % 2 == 0 ? 'x' : 'e') + word + std::string(after, 'a');
        EXPECT_EQ(names_failure(line), names_failure_reference(line)) << line;
      }
    }
  }
}

TEST(CompressionScan, LineFeedsAreFoundAtEveryOffsetWithTheirBreaks) {
  for (std::size_t length = 0; length <= 140; ++length) {
    for (const std::size_t step : {1, 3, 17, 64}) {
      std::string text(length, 'x');
      for (std::size_t i = step - 1; i < length; i += step) text[i] = '\n';
      if (length > 5) text[4] = '\r';  // a CRLF when text[5] is a line feed, else a bare CR
      const auto lines = split_lines(text);
      std::size_t pos = 0;
      std::size_t count = 0;
      while (pos < text.size()) {
        const std::size_t lf = text.find('\n', pos);
        const std::size_t next = lf == std::string::npos ? text.size() : lf + 1;
        std::size_t end = lf == std::string::npos ? text.size() : lf;
        if (lf != std::string::npos && end > pos && text[end - 1] == '\r') --end;
        ASSERT_LT(count, lines.size()) << length << "/" << step;
        EXPECT_EQ(lines[count].begin, pos);
        EXPECT_EQ(lines[count].end, end);
        EXPECT_EQ(lines[count].next, next);
        ++count;
        pos = next;
      }
      EXPECT_EQ(lines.size(), count) << length << "/" << step;
    }
  }
}

}  // namespace

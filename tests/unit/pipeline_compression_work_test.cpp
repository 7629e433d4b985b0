// Bad input for the content strategy: texts built to make a splitter look back or
// rescan (near-miss lines of every kind, unclosed fences, one huge line, 100k lines).
// The work a run reports stays within a constant times the input size, counted in
// steps rather than time, and the output keeps its invariants.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "pipeline/compression/content.hpp"
#include "pipeline_compression_support.hpp"

namespace {

using quorvane::pipeline::compression::shorten_text;
using quorvane::pipeline::compression::WorkCount;
using namespace quorvane::testing;

constexpr std::size_t kTwoMiB = std::size_t{2} << 20;
// Steps per input byte and line that a linear run stays under; a quadratic one on any
// of these inputs would take millions of times more.
constexpr std::uint64_t kStepsPerUnit = 64;

std::string repeat_to(std::size_t size, std::string_view unit) {
  std::string text;
  text.reserve(size + unit.size());
  while (text.size() < size) text += unit;
  return text;
}

// Lines that almost open a block of each kind, and lines that open one.
constexpr std::string_view kNearMisses =
    "````python\n"          // a fence that nothing below closes (closers have three)
    "```\n"
    "@@ -1,900 +1,900 @@\n"  // a hunk that asks for far more lines than follow
    "--- a/x\n"
    "+++ b/x\n"
    "  File \"x.py\", line\n"
    "\tat\n"
    "    at x (y:1:2)\n"
    "   12: sym\n"
    "main.main()\n"
    "\t/x.go:1 +0x1\n"
    "2027-01-02 10:00:00 INFO x\n"
    "[ERROR] y\n"
    "-rw-r--r-- 1 a b 1 Jan  2 10:00 f\n"
    "├── d\n"
    "?? f\n"
    "./a/b\n"
    "    code();\n"
    "why?\r\n"
    "\n";

TEST(CompressionWork, StaysLinearOnInputBuiltToDefeatIt) {
  std::string crlf_mixed = repeat_to(kTwoMiB, "  x = 1;\r\n  y = 2;\n\r\n");
  const std::array<std::pair<std::string_view, std::string>, 7> inputs{{
      {"near-miss lines", repeat_to(kTwoMiB, kNearMisses)},
      {"one 2 MiB line", std::string(kTwoMiB, 'a')},
      {"one 2 MiB line of spaces and a question", std::string(kTwoMiB, ' ') + "?"},
      {"100k log lines", repeat_to(100'000 * 27, "2027-01-02 10:00:00 INFO x\n")},
      {"a million empty lines", std::string(1'000'000, '\n')},
      {"unclosed fences of growing length", repeat_to(kTwoMiB, "```\n````\n`````\n``````\n")},
      {"CRLF and LF mixed code", std::move(crlf_mixed)},
  }};
  for (const auto& [name, input] : inputs) {
    SCOPED_TRACE(name);
    WorkCount work;
    const auto out = shorten_text(input, content_config(true), work);
    const std::uint64_t units = input.size() + std::count(input.begin(), input.end(), '\n');
    EXPECT_LE(work.steps, kStepsPerUnit * units);
    if (out) {
      EXPECT_LT(out->size(), input.size());
      EXPECT_TRUE(kept_lines_are_input_lines(input, *out));
    }
  }
}

TEST(CompressionWork, RepeatedFramesOfEveryPeriodStayLinear) {
  // A recursion through three functions, 20k times: one kept copy and one notice.
  std::string trace = "java.lang.StackOverflowError\n";
  for (int i = 0; i < 20'000; ++i) trace += "\tat A.a(A.java:1)\n\tat B.b(B.java:2)\n\tat C.c(C.java:3)\n";
  WorkCount work;
  const auto out = shorten_text(trace, content_config(true), work);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "java.lang.StackOverflowError\n\tat A.a(A.java:1)\n\tat B.b(B.java:2)\n\tat C.c(C.java:3)\n"
            "[… last 3 frames repeated 19999 more times …]\n");
  EXPECT_LE(work.steps, kStepsPerUnit * (trace.size() + 60'001));
}

}  // namespace

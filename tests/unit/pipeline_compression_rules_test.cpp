// The content strategy's rule for each block kind, on small texts with small limits
// so that the whole expected output can be written out.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "pipeline/compression/content.hpp"
#include "pipeline_compression_support.hpp"

namespace {

using quorvane::config::TextCompressionConfig;
using quorvane::pipeline::compression::shorten_text;
using quorvane::pipeline::compression::WorkCount;
using namespace quorvane::testing;

TextCompressionConfig small_limits() {
  TextCompressionConfig config = content_config(true);
  config.max_lines_per_file = 4;
  config.max_files_in_listing = 3;
  config.max_diff_hunks = 1;
  return config;
}

// `count` lines made by `line(i)`, each ended by `eol`.
template <class Line>
std::string lines(int from, int to, Line line, std::string_view eol = "\n") {
  std::string text;
  for (int i = from; i < to; ++i) text += line(i) + std::string(eol);
  return text;
}

std::string code_line(int i) { return "    total_" + std::to_string(i) + " = compute(" + std::to_string(i) + ");"; }
std::string value_line(int i) { return "value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ")"; }
std::string java_frame(int i) { return "\tat com.acme.Worker.step" + std::to_string(i) + "(Worker.java:" + std::to_string(i) + ")"; }
std::string ls_line(int i) {
  return "-rw-r--r--  1 dev dev  120" + std::to_string(i) + " Jan  2 16:0" + std::to_string(i) + " file_" +
         std::to_string(i) + ".txt";
}
std::string log_line(int i) {
  const std::string stamp = "2027-01-02 10:00:0" + std::to_string(i % 10) + " ";
  return stamp + (i == 6 ? "ERROR step 6 failed: disk full" : "INFO  step " + std::to_string(i) + " done");
}

// Two frames of goroutine `g`: a function line and its file line each.
std::string go_frames(int g) {
  std::string text;
  for (int k = 0; k < 2; ++k) {
    text += "main.f" + std::to_string(g) + std::to_string(k) + "()\n\t/src/m.go:" + std::to_string(k) + " +0x1\n";
  }
  return text;
}

std::string hunk(int at) {
  const std::string n = std::to_string(at);
  return "@@ -" + n + ",2 +" + n + ",2 @@\n context line " + n + "\n-old line " + n + "\n+new line " + n + "\n";
}

struct Case {
  std::string_view name;
  std::string input;
  std::optional<std::string> expected;  // nothing: the text is left as it came
  TextCompressionConfig config = small_limits();
};

TextCompressionConfig listing_columns(bool sizes, bool stamps) {
  TextCompressionConfig config = small_limits();
  config.include_file_sizes = sizes;
  config.include_timestamps = stamps;
  return config;
}

TEST(CompressionRules, EachKindIsShortenedByItsRule) {
  const Case cases[] = {
      {"prose is never shortened",
       lines(0, 30, [](int i) { return "Sentence number " + std::to_string(i) + " of what I wrote."; }) +
           "So what should I do?\n",
       std::nullopt},
      {"unfenced code keeps head and tail, CRLF and LF breaks as they came",
       lines(0, 5, code_line, "\r\n") + lines(5, 10, code_line) + "\r\nWhy does total_9 overflow?\r\n",
       code_line(0) + "\r\n" + code_line(1) + "\r\n[… 6 lines omitted …]\n" + code_line(8) + "\n" + code_line(9) +
           "\n\r\nWhy does total_9 overflow?\r\n"},
      {"a fence of a known language gets a notice in its comment syntax",
       "```python\n" + lines(0, 8, value_line) + "```\nWhy?\n",
       "```python\n" + value_line(0) + "\n" + value_line(1) + "\n# … 4 lines omitted …\n" + value_line(6) + "\n" +
           value_line(7) + "\n```\nWhy?\n"},
      {"a markup fence gets a block comment",
       "~~~html\n" + lines(0, 8, value_line) + "~~~\n",
       "~~~html\n" + value_line(0) + "\n" + value_line(1) + "\n<!-- … 4 lines omitted … -->\n" + value_line(6) +
           "\n" + value_line(7) + "\n~~~\n"},
      {"an unknown language gets the plain notice, the info string kept",
       "```weird {title=x}\n" + lines(0, 8, value_line) + "```\n",
       "```weird {title=x}\n" + value_line(0) + "\n" + value_line(1) + "\n[… 4 lines omitted …]\n" + value_line(6) +
           "\n" + value_line(7) + "\n```\n"},
      {"an unterminated fence is no fence: the prose after it stays",
       "```\n" + lines(0, 12, [](int i) { return "Paragraph " + std::to_string(i) + " goes on."; }) + "Right?",
       std::nullopt},
      {"a listing keeps its first entries",
       lines(0, 6, ls_line) + "Which is newest?\n",
       lines(0, 3, ls_line) + "[… 3 more entries …]\nWhich is newest?\n", listing_columns(true, true)},
      {"a listing drops its date columns without include-timestamps",
       lines(0, 6, ls_line),
       "-rw-r--r--  1 dev dev  1200 file_0.txt\n-rw-r--r--  1 dev dev  1201 file_1.txt\n"
       "-rw-r--r--  1 dev dev  1202 file_2.txt\n[… 3 more entries …]\n",
       listing_columns(true, false)},
      {"a listing drops its size column without include-file-sizes",
       lines(0, 6, ls_line),
       "-rw-r--r--  1 dev dev Jan  2 16:00 file_0.txt\n-rw-r--r--  1 dev dev Jan  2 16:01 file_1.txt\n"
       "-rw-r--r--  1 dev dev Jan  2 16:02 file_2.txt\n[… 3 more entries …]\n",
       listing_columns(false, true)},
      {"a short listing keeps its columns",
       lines(0, 3, ls_line), std::nullopt, listing_columns(false, false)},
      {"a diff keeps every file header and the first hunks of each file",
       "diff --git a/x.c b/x.c\nindex 1..2 100644\n--- a/x.c\n+++ b/x.c\n" + hunk(10) + hunk(20) + hunk(30) +
           "diff --git a/y.c b/y.c\n--- a/y.c\n+++ b/y.c\n" + hunk(40) + "Looks right?\n",
       "diff --git a/x.c b/x.c\nindex 1..2 100644\n--- a/x.c\n+++ b/x.c\n" + hunk(10) +
           "[… 2 more hunks omitted …]\ndiff --git a/y.c b/y.c\n--- a/y.c\n+++ b/y.c\n" + hunk(40) +
           "Looks right?\n"},
      {"a fenced diff keeps its fences and headers",
       "```diff\n--- a/x.c\n+++ b/x.c\n" + hunk(10) + hunk(20) + hunk(30) + "```\n",
       "```diff\n--- a/x.c\n+++ b/x.c\n" + hunk(10) + "[… 2 more hunks omitted …]\n```\n"},
      {"a trace keeps the exception line and outer and inner frames",
       "java.lang.IllegalStateException: no currency\n" + lines(0, 10, java_frame) + "Why?\n",
       "java.lang.IllegalStateException: no currency\n" + lines(0, 2, java_frame) + "[… 6 frames omitted …]\n" +
           lines(8, 10, java_frame) + "Why?\n"},
      {"repeated frames collapse",
       "RecursionError: too deep\n" + lines(0, 6, [](int) { return java_frame(1); }) + java_frame(2) + "\n",
       "RecursionError: too deep\n" + java_frame(1) + "\n[… frame repeated 5 more times …]\n" + java_frame(2) + "\n"},
      {"python frames with their source lines collapse in pairs",
       "Traceback (most recent call last):\n" +
           lines(0, 8,
                 [](int i) {
                   return i % 2 == 0 ? "  File \"/srv/walk.py\", line 12, in depth\n    return 1 + depth(node.child)"
                                     : "  File \"/srv/walk.py\", line 7, in <genexpr>\n    yield depth(c)";
                 }) +
           "RecursionError: maximum recursion depth exceeded\n",
       "Traceback (most recent call last):\n  File \"/srv/walk.py\", line 12, in depth\n    return 1 + "
       "depth(node.child)\n  File \"/srv/walk.py\", line 7, in <genexpr>\n    yield depth(c)\n[… last 2 frames "
       "repeated 3 more times …]\nRecursionError: maximum recursion depth exceeded\n"},
      {"a Go dump is one trace across its goroutines",
       "panic: boom\n\ngoroutine 1 [running]:\n" + go_frames(1) + "\ngoroutine 2 [select]:\n" + go_frames(2) +
           "\ngoroutine 3 [select]:\n" + go_frames(3),
       "panic: boom\n\ngoroutine 1 [running]:\nmain.f10()\n\t/src/m.go:0 +0x1\n[… 4 frames omitted …]\n"
       "main.f31()\n\t/src/m.go:1 +0x1\n"},
      {"a log keeps head, tail and its failure lines",
       lines(0, 12, log_line),
       lines(0, 2, log_line) + "[… 4 lines omitted …]\n" + log_line(6) + "\n[… 3 lines omitted …]\n" +
           lines(10, 12, log_line)},
      {"a shortened log drops its time stamps without include-timestamps",
       lines(0, 12, log_line),
       "INFO  step 0 done\nINFO  step 1 done\n[… 4 lines omitted …]\nERROR step 6 failed: disk full\n"
       "[… 3 lines omitted …]\nINFO  step 10 done\nINFO  step 11 done\n",
       listing_columns(true, false)},
      {"a Go file line alone is neither a frame nor a listing run", "\t/src/ring/ring.go:33 +0x1d\nwhy?\n",
       std::nullopt},
      {"a notice that would not be shorter than its lines is not written",
       "a();\nb();\nc();\nd();\ne();\n", std::nullopt},
      {"the last line without a break: a trailing notice has none either",
       "Entries:\n" + lines(0, 5, ls_line).substr(0, lines(0, 5, ls_line).size() - 1),
       "Entries:\n" + lines(0, 3, ls_line) + "[… 2 more entries …]", listing_columns(true, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkCount work;
    const auto out = shorten_text(c.input, c.config, work);
    ASSERT_EQ(out.has_value(), c.expected.has_value()) << (out ? *out : c.input);
    if (!out) continue;
    EXPECT_EQ(*out, *c.expected);
    if (c.config.include_file_sizes && c.config.include_timestamps) {
      EXPECT_TRUE(kept_lines_are_input_lines(c.input, *out));
    }
  }
}

}  // namespace

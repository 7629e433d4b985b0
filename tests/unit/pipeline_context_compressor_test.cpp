/*
 * These tests pin down how long text in chat messages is cut to a number of lines. The lower half
 * works on plain strings: count_lines defines what a line is, and ContextCompressor compares that
 * count with its limit and either keeps the text or returns a header plus the first lines. The
 * upper half feeds whole conversations to compress_messages, which applies the compressor to user
 * messages and has to leave the other roles, the order and the images alone. Expected values are
 * written out in full, so a change in the header wording or in a line break shows up as a failure.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "pipeline/context_compressor.hpp"
#include "support/chat_builders.hpp"
#include "types/chat.hpp"
#include "types/content.hpp"

namespace {

using quorvane::config::TextCompressionConfig;
using quorvane::pipeline::compress_messages;
using quorvane::pipeline::ContextCompressor;
using quorvane::pipeline::count_lines;
using quorvane::testing::message;
using quorvane::types::ChatMessage;
using quorvane::types::ContentPart;
using quorvane::types::ImagePart;
using quorvane::types::MessageRole;
using quorvane::types::TextPart;

// Sets the one field that decides the cut and leaves the rest of the configuration at its
// defaults.
ContextCompressor compressor_with_limit(std::uint64_t limit) {
  TextCompressionConfig config;
  config.max_files_in_listing = limit;
  return ContextCompressor{config};
}

// "line 1" + eol + "line 2" + eol + … for `count` lines.
std::string numbered_lines(int count, std::string_view eol, bool final_break = true) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    text += "line " + std::to_string(i);
    // With final_break false the last line stays unterminated, so the text has the same line count
    // but one break fewer.
    if (i < count || final_break) text += eol;
  }
  return text;
}

// A line feed ends a line, and leftover text after the last one counts as one more: "a\nb" and
// "a\nb\n" both have 2. A carriage return is ordinary text here, so "a\rb\rc" is a single line.
TEST(ContextCompressor, CountsLinesByLineFeeds) {
  const struct {
    std::string_view text;
    std::uint64_t lines;
  } rows[] = {
      {"", 0},       {"a", 1},    {"a\n", 1},  {"a\nb", 2}, {"a\nb\n", 2},
      {"a\r\nb", 2}, {"\n\n", 2}, {"\r\n", 1}, {"\r", 1},   {"a\rb\rc", 1},
  };
  for (const auto& row : rows) EXPECT_EQ(count_lines(row.text), row.lines) << row.text;
}

TEST(ContextCompressor, CompressFollowsTheLineRules) {
  // Serves both as an input that just fits the limit and as the expected body of longer inputs,
  // whose kept lines end in plain line feeds whatever they had before.
  const std::string twenty = numbered_lines(20, "\n");
  // Text within the limit comes back byte for byte, CRLF and missing final break included. Once
  // text is cut, each kept line loses one carriage return before its break and gets a line feed:
  // "x\r\ny\nz\r\n" at limit 2 becomes the header plus "x\ny\n". The header gives the full count
  // first, then the limit. Limit 0 cuts any non-empty text to the header alone, while empty text
  // has 0 lines and stays empty.
  const struct {
    std::string_view name;
    std::uint64_t limit;
    std::string input;
    std::string expected;
  } rows[] = {
      {"21 lines at the default limit", 20, numbered_lines(21, "\n"),
       "[Output truncated: 21 lines -> showing first 20]\n" + twenty},
      {"exactly 20 lines", 20, twenty, twenty},
      {"exactly 20 lines, no final break", 20, numbered_lines(20, "\n", false),
       numbered_lines(20, "\n", false)},
      {"20 CRLF lines kept byte for byte", 20, numbered_lines(20, "\r\n"),
       numbered_lines(20, "\r\n")},
      {"25 CRLF lines", 20, numbered_lines(25, "\r\n"),
       "[Output truncated: 25 lines -> showing first 20]\n" + twenty},
      {"limit 0", 0, "a\nb\nc", "[Output truncated: 3 lines -> showing first 0]\n"},
      {"limit 0, empty", 0, "", ""},
      {"empty lines", 1, "\n\n", "[Output truncated: 2 lines -> showing first 1]\n\n"},
      {"only the carriage return before the break goes", 1, "a\r\r\nb",
       "[Output truncated: 2 lines -> showing first 1]\na\r\n"},
      {"lone carriage returns stay", 2, "a\rb\nc\nd",
       "[Output truncated: 3 lines -> showing first 2]\na\rb\nc\n"},
      {"unterminated last line counts", 1, "a\nb",
       "[Output truncated: 2 lines -> showing first 1]\na\n"},
      {"mixed breaks", 2, "x\r\ny\nz\r\n",
       "[Output truncated: 3 lines -> showing first 2]\nx\ny\n"},
  };
  for (const auto& row : rows) {
    const ContextCompressor compressor = compressor_with_limit(row.limit);
    EXPECT_EQ(compressor.compress(row.input), row.expected) << row.name;
    // compress_owned has to give the same text as compress, so each row runs through both.
    EXPECT_EQ(compressor.compress_owned(row.input), row.expected) << row.name;
  }
}

TEST(ContextCompressor, OnlyTheListingLimitIsUsed) {
  // These values would change the result if they were used, for example one line per file against
  // an input of twenty. The listing limit keeps its default, which twenty lines just meet.
  TextCompressionConfig config;
  config.max_lines_per_file = 1;
  config.max_diff_hunks = 0;
  config.include_file_sizes = false;
  config.include_timestamps = true;
  const std::string text = numbered_lines(20, "\n");
  EXPECT_EQ(ContextCompressor{config}.compress(text), text);
}

TEST(CompressMessages, UserMessagesAreCompressedKeepingTheirImages) {
  // Name and tool call id are set so that a message rebuilt from role and content alone would fail
  // the comparison.
  ChatMessage named = message(MessageRole::User, numbered_lines(30, "\n"));
  named.name = "alice";
  named.tool_call_id = "call_1";
  const std::vector<ChatMessage> input{
      named,
      message(MessageRole::User,
              std::vector<ContentPart>{TextPart{"a"}, ImagePart{{"https://x/cat.png", "high"}},
                                       TextPart{"b"}}),
      message(MessageRole::User, std::vector<ContentPart>{ImagePart{{"https://x/cat.png", {}}}}),
      message(MessageRole::User, ""),
  };
  const std::vector<ChatMessage> out =
      compress_messages(ContextCompressor{TextCompressionConfig{}}, input);

  ASSERT_EQ(out.size(), 4u);
  ChatMessage expected_named =
      message(MessageRole::User,
              "[Output truncated: 30 lines -> showing first 20]\n" + numbered_lines(20, "\n"));
  expected_named.name = "alice";
  expected_named.tool_call_id = "call_1";
  EXPECT_EQ(out[0], expected_named);
  // The text parts are joined with a line feed into the first text part's place; the image follows
  // with its "high" detail intact.
  EXPECT_EQ(out[1], message(MessageRole::User, std::vector<ContentPart>{
                                                  TextPart{"a\nb"}, ImagePart{{"https://x/cat.png", "high"}}}));
  // A message without any text part gains no empty one.
  EXPECT_EQ(out[2], input[2]);
  EXPECT_EQ(out[3], message(MessageRole::User, ""));
}

// The joined text is cut as one piece and put where the first text part stood; the images keep
// their order around it. Parts without an image collapse into a plain string, and an empty list
// into an empty string.
TEST(CompressMessages, PartsWithImagesStayPartsWithTheTextAtTheFirstTextPart) {
  const ImagePart cat{{"https://x/cat.png", {}}};
  const ImagePart dog{{"data:image/png;base64,AAAA", "low"}};
  using Parts = std::vector<ContentPart>;
  struct Case {
    Parts in;
    quorvane::types::MessageContent out;
  };
  // In the fourth row "one\ntwo\nthree" and "four" join to 4 lines, over the limit of 2, so the
  // header and two lines land between the two images.
  const std::vector<Case> cases = {
      {{TextPart{"a"}, cat, TextPart{"b"}}, Parts{TextPart{"a\nb"}, cat}},
      {{cat}, Parts{cat}},
      {{cat, TextPart{"x"}}, Parts{cat, TextPart{"x"}}},
      {{cat, TextPart{"one\ntwo\nthree"}, dog, TextPart{"four"}},
       Parts{cat, TextPart{"[Output truncated: 4 lines -> showing first 2]\none\ntwo\n"}, dog}},
      {{TextPart{""}, dog}, Parts{TextPart{""}, dog}},
      {{TextPart{"a"}, TextPart{"b"}}, std::string("a\nb")},  // no image: plain text as before
      {{}, std::string()},
  };
  for (const Case& c : cases) {
    const auto out = compress_messages(compressor_with_limit(2), {message(MessageRole::User, c.in)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].content, c.out) << quorvane::types::text_content(c.in);
  }
}

TEST(CompressMessages, LongUserPartsAreJoinedThenCut) {
  // Neither part is over the limit of 2 by itself, but joined they make 3 lines. Cutting each part
  // separately would leave both whole. The CRLF after "one" becomes a line feed because the text
  // is cut.
  const std::vector<ChatMessage> input{message(
      MessageRole::User, std::vector<ContentPart>{TextPart{"one\r\ntwo"}, TextPart{"three"}})};
  const auto out = compress_messages(compressor_with_limit(2), input);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], message(MessageRole::User,
                            "[Output truncated: 3 lines -> showing first 2]\none\ntwo\n"));
}

TEST(CompressMessages, OtherRolesPassThroughUnchanged) {
  // Far beyond the default limit of 20, so any role that was compressed by mistake would differ.
  const std::string long_text = numbered_lines(500, "\n");
  ChatMessage tool = message(MessageRole::Tool, long_text);
  tool.tool_call_id = "call_9";
  const std::vector<ChatMessage> input{
      message(MessageRole::System, long_text),
      message(MessageRole::Assistant, long_text),
      message(MessageRole::Assistant,
              std::vector<ContentPart>{TextPart{long_text}, ImagePart{{"https://x/a.png", {}}}}),
      tool,
  };
  EXPECT_EQ(compress_messages(ContextCompressor{TextCompressionConfig{}}, input), input);
}

// The output has one message per input message, in the same places, so callers can pair them by
// index; an empty conversation gives an empty result.
TEST(CompressMessages, KeepsLengthAndOrder) {
  const std::vector<ChatMessage> input{
      message(MessageRole::System, "s"),
      message(MessageRole::User, "u1"),
      message(MessageRole::Assistant, "a"),
      message(MessageRole::User, "u2"),
  };
  EXPECT_EQ(compress_messages(ContextCompressor{TextCompressionConfig{}}, input), input);
  EXPECT_TRUE(compress_messages(ContextCompressor{TextCompressionConfig{}}, {}).empty());
}

}  // namespace

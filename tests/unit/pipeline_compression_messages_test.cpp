// The content strategy on chat messages: which roles, each text part on its own,
// and a message with nothing to shorten copied exactly as it came.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "pipeline/context_compressor.hpp"
#include "pipeline_compression_support.hpp"
#include "support/chat_builders.hpp"
#include "types/chat.hpp"

namespace {

using quorvane::pipeline::compress_messages;
using quorvane::pipeline::ContextCompressor;
using quorvane::testing::content_config;
using quorvane::testing::message;
using quorvane::types::ChatMessage;
using quorvane::types::ContentForm;
using quorvane::types::ContentPart;
using quorvane::types::ImagePart;
using quorvane::types::MessageRole;
using quorvane::types::RawMember;
using quorvane::types::TextPart;

// A tool result as agents send it: a command's output, a long listing.
std::string find_output(int entries) {
  // Produces lines such as "./src/module_0/handler.py", one path each, which the content strategy
  // treats as a file listing. With 60 entries it is long enough to be shortened.
  std::string text;
  for (int i = 0; i < entries; ++i) text += "./src/module_" + std::to_string(i) + "/handler.py\n";
  return text;
}

// Works only for messages whose content is a plain string; with a list of parts std::get throws.
std::string text_of(const ChatMessage& m) { return std::get<std::string>(m.content); }

TEST(CompressionMessages, RolesChooseWhoseMessagesAreShortened) {
  const std::string long_output = find_output(60);
  // The text is the same in all rows, so the outcome depends only on the configured roles and the
  // message's role. Listing a role matters for user and tool messages; the assistant and system
  // rows stay unchanged.
  const struct {
    const char* name;
    std::vector<std::string> roles;
    MessageRole role;
    bool shortened;
  } rows[] = {
      {"user by default", {"user"}, MessageRole::User, true},
      {"tool results not by default", {"user"}, MessageRole::Tool, false},
      {"tool results when listed", {"user", "tool"}, MessageRole::Tool, true},
      {"user not when left out", {"tool"}, MessageRole::User, false},
      {"assistant never", {"user", "tool"}, MessageRole::Assistant, false},
      {"system never", {"user", "tool"}, MessageRole::System, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto config = content_config();
    config.roles = row.roles;
    ChatMessage m = message(row.role, long_output);
    // A tool result is tied to its call by this id, so it has to survive even when the text is
    // shortened.
    if (row.role == MessageRole::Tool) m.tool_call_id = "call_7";
    const auto out = compress_messages(ContextCompressor(config), {m});
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(text_of(out[0]) != long_output, row.shortened);
    EXPECT_EQ(out[0].tool_call_id, m.tool_call_id);
  }
}

TEST(CompressionMessages, HeadLeavesToolResultsAloneWhateverTheRoles) {
  // A default configuration rather than content_config(), so the head strategy applies. The tool
  // role is listed on purpose, to show that it has no effect here.
  quorvane::config::TextCompressionConfig config;
  config.roles = {"user", "tool"};
  const ChatMessage tool = message(MessageRole::Tool, find_output(60));
  const auto out = compress_messages(ContextCompressor(config), {tool});
  EXPECT_EQ(out[0], tool);
}

TEST(CompressionMessages, MessageWithNothingToShortenIsCopiedAsItCame) {
  // Fills the optional fields around a short text, so that a copy which rebuilds the message and
  // forgets one of them fails the comparison of whole messages below.
  ChatMessage m = message(MessageRole::User, std::vector<ContentPart>{TextPart{"short question?", {{"cache_control", R"({"type":"ephemeral"})"}}}});
  m.name = "dev";
  m.extra = {RawMember{"metadata", R"({"k":1})"}};
  m.content_form = ContentForm::Given;
  // The second message has CRLF breaks, which would be lost if unchanged text were split into
  // lines and joined again with plain line feeds.
  const std::vector<ChatMessage> messages{m, message(MessageRole::User, std::string("plain\r\nlines\r\n"))};
  EXPECT_EQ(compress_messages(ContextCompressor(content_config()), messages), messages);
}

TEST(CompressionMessages, EachTextPartIsShortenedOnItsOwnAndOtherPartsStay) {
  const std::string listing = find_output(60);
  const ImagePart image{{"data:image/png;base64,AAAA", "low"}, {}};
  // Only the listing is long. The question stands in a part after it, so treating all texts as one
  // could cut or move the question; the image between them checks that positions are kept.
  const std::vector<ContentPart> parts{TextPart{"Here is the tree:", {}}, TextPart{listing, {{"x", "1"}}}, image,
                                       TextPart{"Which handler reads the config?", {}}};
  ChatMessage m = message(MessageRole::User, parts);
  m.extra = {RawMember{"metadata", "{}"}};
  const auto out = compress_messages(ContextCompressor(content_config()), {m});
  const auto& got = std::get<std::vector<ContentPart>>(out[0].content);
  ASSERT_EQ(got.size(), 4U);
  EXPECT_EQ(got[0], parts[0]);
  const auto& shortened = std::get<TextPart>(got[1]);
  EXPECT_LT(shortened.text.size(), listing.size());
  // Of the 60 entries 20 are kept, and the notice counts the remaining 40. It ends with a line
  // break, as the listing itself did.
  EXPECT_TRUE(shortened.text.ends_with("[… 40 more entries …]\n")) << shortened.text;
  // The extra members belong to the part, not to its text, so the shortened part must still carry
  // them.
  EXPECT_EQ(shortened.extra, std::get<TextPart>(parts[1]).extra);
  EXPECT_EQ(got[2], parts[2]);
  EXPECT_EQ(got[3], parts[3]);
  EXPECT_EQ(out[0].extra, m.extra);
}

}  // namespace

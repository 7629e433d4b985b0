// The OpenAI dialect of the request decoder: what the strict records refuse or drop
// is accepted and forwarded, everything else decodes exactly as in the strict dialect.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/chat_codec.hpp"
#include "types/content.hpp"

namespace quorvane::types {
namespace {

// One body with its two expected outputs. They differ when the client's order or spelling inside a
// message or tool is not the one the encoder writes; otherwise as_sent is left empty and forwarded
// serves for both. The name ends up in the test's name, so letters and digits only.
struct RoundTrip {
  const char* name;
  std::string body;
  std::string forwarded;  // encode_request after a stage replaced every record
  std::string as_sent{};  // encode_request of the records as decoded; empty: as forwarded
};

// What a stage that rebuilds every record leaves: the same values, no source texts.
ChatCompletionRequest rebuilt(ChatCompletionRequest request) {
  // Works on a by-value copy, so the decoded request the caller holds keeps its texts.
  forget_source_texts(request);
  return request;
}

// Members the records do not declare follow the declared ones in the order sent, with their
// spacing and repeats kept: "x":1,"x":2 stays two members. A stop given as one string is treated
// like these and written after the declared members, while a list fills the declared one. Null
// content and absent content stay different. The first entry must keep its place, because a later
// test reads it by index.
const std::vector<RoundTrip> kRoundTrips = {
    {"UnknownTopLevelMembersFollowTheDeclaredOnesAsSent",
     R"({"stream_options": {"include_usage" : true},"model":"m","messages":[],"stream":true,"n":2,"user":"u\u00e9"})",
     R"({"model":"m","messages":[],"stream":true,"stream_options":{"include_usage" : true},"n":2,"user":"u\u00e9"})"},
    {"AssistantToolCallWithNullContent",
     R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]},{"role":"tool","tool_call_id":"c1","content":"42"}]})",
     R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]},{"role":"tool","content":"42","tool_call_id":"c1"}]})",
     R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}}]},{"role":"tool","tool_call_id":"c1","content":"42"}]})"},
    {"AbsentContentStaysAbsent", R"({"model":"m","messages":[{"tool_calls":[],"role":"assistant"}]})",
     R"({"model":"m","messages":[{"role":"assistant","tool_calls":[]}]})",
     R"({"model":"m","messages":[{"tool_calls":[],"role":"assistant"}]})"},
    {"AnyRoleIsForwardedAsSent", R"({"model":"m","messages":[{"role":"developer","content":"be brief"}]})",
     R"({"model":"m","messages":[{"role":"developer","content":"be brief"}]})"},
    {"StopAsOneStringIsKeptRaw", R"({"model":"m","stop":"\n","messages":[],"seed":7})",
     R"({"model":"m","messages":[],"stop":"\n","seed":7})"},
    {"StopAsListIsTheDeclaredMember", R"({"model":"m","stop":["a"],"messages":[]})",
     R"({"model":"m","messages":[],"stop":["a"]})"},
    {"ToolFunctionWithoutDescriptionOrParameters",
     R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"now","strict":true},"x":1}]})",
     R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"now","strict":true},"x":1}]})"},
    {"ToolFunctionDeclaredMembersAreWrittenAsBefore",
     R"({"model":"m","messages":[],"tools":[{"function":{"parameters":{"b":1,"a":2},"name":"f","description":"d"},"type":"function"}]})",
     R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"a":2,"b":1}}}]})",
     R"({"model":"m","messages":[],"tools":[{"function":{"parameters":{"b":1,"a":2},"name":"f","description":"d"},"type":"function"}]})"},
    {"ContentPartsKeepTheirOwnMembers",
     R"({"model":"m","messages":[{"role":"user","content":[{"text":"hi","cache_control":{"type":"ephemeral"},"type":"text"},{"type":"image_url","image_url":{"url":"data:,x","detail":"low"},"x":[]}]}]})",
     R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi","cache_control":{"type":"ephemeral"}},{"type":"image_url","image_url":{"url":"data:,x","detail":"low"},"x":[]}]}]})",
     R"({"model":"m","messages":[{"role":"user","content":[{"text":"hi","cache_control":{"type":"ephemeral"},"type":"text"},{"type":"image_url","image_url":{"url":"data:,x","detail":"low"},"x":[]}]}]})"},
    {"RepeatedUnknownMembersAreAllKept", R"({"model":"m","messages":[],"x":1,"x":2})",
     R"({"model":"m","messages":[],"x":1,"x":2})"},
};

// The two tests below both run over the whole table: one encodes the request as decoded, the other
// after its texts are forgotten.
class OpenAiRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(OpenAiRoundTrip, ForwardsWhatTheClientSent) {
  const RoundTrip& c = GetParam();
  const auto request = decode_request(c.body, Dialect::OpenAi);
  ASSERT_TRUE(request) << request.error().display();
  // An empty as_sent means that the client's text and the rebuilt records agree.
  EXPECT_EQ(encode_request(*request), c.as_sent.empty() ? c.forwarded : c.as_sent);
}

TEST_P(OpenAiRoundTrip, RecordsAStageRebuiltAreWrittenInDeclaredOrder) {
  const RoundTrip& c = GetParam();
  const auto request = decode_request(c.body, Dialect::OpenAi);
  ASSERT_TRUE(request) << request.error().display();
  // With the texts gone, order and spelling come from the records, yet the members they do not
  // declare must still be there: x and strict on a tool, cache_control on a content part.
  EXPECT_EQ(encode_request(rebuilt(*request)), c.forwarded);
}

// Names each case after its table entry instead of its number, so a failure points to the entry.
INSTANTIATE_TEST_SUITE_P(Table, OpenAiRoundTrip, testing::ValuesIn(kRoundTrips),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OpenAiDialect, StrictDialectStillDropsUnknownMembers) {
  // Uses the first table entry through the default dialect. stream_options, n and user disappear
  // and the declared stream stays.
  const auto request = decode_request(kRoundTrips[0].body);
  ASSERT_TRUE(request);
  EXPECT_EQ(encode_request(*request), R"({"model":"m","messages":[],"stream":true})");
}

TEST(OpenAiDialect, StagesSeeOtherRolesAsSystemAndMissingContentAsEmptyText) {
  const auto request = decode_request(
      R"({"model":"m","messages":[{"role":"developer","content":"rules"},{"role":"assistant","content":null},{"role":"assistant"}]})",
      Dialect::OpenAi);
  ASSERT_TRUE(request) << request.error().display();
  const auto& messages = request->messages;
  // An unknown role is mapped for the stages, which know a fixed set, while role_text keeps the
  // word that has to be written back.
  EXPECT_EQ(messages[0].role, MessageRole::System);
  EXPECT_EQ(messages[0].role_text, "developer");
  // Both messages read as empty text, so content_form is what lets the encoder tell a null it must
  // write from a member it must leave out.
  EXPECT_EQ(messages[1].content_form, ContentForm::Null);
  EXPECT_EQ(messages[2].content_form, ContentForm::Absent);
  EXPECT_EQ(text_content(messages[1].content), "");
  EXPECT_EQ(text_content(messages[2].content), "");
}

// Everything but the relaxed shapes fails in both dialects with the same message.
TEST(OpenAiDialect, TypesNestingAndSyntaxAreCheckedAsStrictly) {
  // Leaves the messages list open; a case that uses it has to close the list and the object
  // itself.
  const std::string head = R"({"model":"m","messages":[)";
  // Wrong types, a repeated and a missing model, and broken syntax inside a member the records do
  // not declare, which must be noticed even though its value is merely kept. Some cases mark where
  // the relaxed shapes end: stop may be one string but not a number, a function may lack a
  // description but not a name, and a role may be any string but not 5. The last one puts 200
  // opening brackets where a message belongs.
  const std::vector<std::string> bodies = {
      R"({"model":"m","messages":[],"temperature":"hot"})",
      R"({"model":"m","messages":[],"max_tokens":-1})",
      R"({"model":"m","model":"n","messages":[]})",
      R"({"messages":[]})",
      R"({"model":"m","messages":[],"x":[1,]})",
      R"({"model":"m","messages":[],"x":{"a" 1}})",
      R"({"model":"m","messages":[],"x":)",
      R"({"model":"m","messages":[],"stop":5})",
      R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"description":"d"}}]})",
      R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":5}}]})",
      R"({"model":"m","messages":[],"tool_choice":5})",
      head + R"({"role":"user","content":5}]})",
      head + R"({"role":"user","content":[{"type":"audio","x":1}]}]})",
      head + R"({"role":5,"content":"x"}]})",
      head + R"({"role":"user","content":"x","name":5}]})",
      head + std::string(200, '[') + "]}",
  };
  for (const std::string& body : bodies) {
    // The strict result is the reference, so no message is spelled out here and a change of
    // wording needs no change in the table.
    const auto strict = decode_request(body);
    const auto open = decode_request(body, Dialect::OpenAi);
    ASSERT_FALSE(strict) << body;
    ASSERT_FALSE(open) << body;
    EXPECT_EQ(open.error().display(), strict.error().display()) << body;
    // Path and category are compared as well as the displayed message, so the open dialect must
    // fail at the same member and for the same kind of reason.
    EXPECT_EQ(open.error().path, strict.error().path) << body;
    EXPECT_EQ(open.error().category, strict.error().category) << body;
  }
}

// A kept member goes out as it came, so its strings are checked for UTF-8 like the
// strings the records decode: 0xFF is refused wherever it stands, with the same
// syntax error (at the closing quote).
TEST(OpenAiDialect, InvalidUtf8IsRefusedInKeptMembersAsInDeclaredOnes) {
  // The byte 0xFF occurs nowhere in valid UTF-8. It has a literal of its own because a hex escape
  // takes in any hex digits that follow it.
  const std::string bad = "\xff";
  const std::string head = R"({"model":"m","messages":[)";
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"model":")" + bad + R"(","messages":[]})", "invalid unicode code point at line 1 column 12"},
      {R"({"model":"m","messages":[],"user":")" + bad + R"("})", "invalid unicode code point at line 1 column 37"},
      {R"({"model":"m","messages":[],"metadata":{")" + bad + R"(":1}})",
       "invalid unicode code point at line 1 column 42"},
      {R"({"model":"m","messages":[],"x":["a\n)" + bad + R"("]})", "invalid unicode code point at line 1 column 38"},
      {head + R"({"role":"assistant","content":null,"tool_calls":[{"function":{"arguments":"{\"a\":\")" + bad +
           R"(\"}"}}]}]})",
       "invalid unicode code point at line 1 column 114"},
      {head + R"({"role":"user","content":[{"type":"text","text":"t","cache_control":")" + bad + R"("}]}]})",
       "invalid unicode code point at line 1 column 96"},
      {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f"},"x":")" + bad + R"("}]})",
       "invalid unicode code point at line 1 column 86"},
  };
  for (const auto& [body, message] : cases) {
    const auto open = decode_request(body, Dialect::OpenAi);
    ASSERT_FALSE(open) << body;
    EXPECT_EQ(open.error().display(), message) << body;
    // A syntax error, not a data error: the string itself is malformed, whichever member it
    // belongs to.
    EXPECT_EQ(open.error().category, JsonError::Category::Syntax) << body;
  }
  // The strict records drop what they do not declare, unread as before.
  EXPECT_TRUE(decode_request(cases[1].first));
}

}  // namespace
}  // namespace quorvane::types

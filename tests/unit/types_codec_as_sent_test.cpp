// The OpenAI dialect writes what no stage changed exactly as the client sent it: tool
// schemas keep their member order, numbers and escapes their spelling, messages their
// members; a record a stage replaced is written anew in declared order.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "types/chat_codec.hpp"

namespace quorvane::types {
namespace {

// An agent's tool list: a schema whose property order is the order the model writes
// arguments in, a nested schema with unsorted keys and odd numbers, a tool without
// parameters.
const std::string kEdit =
    R"({"type":"function","function":{"name":"edit","description":"Edit a file","parameters":{"type":"object",)"
    R"("properties":{"file_path":{"type":"string"},"old_string":{"type":"string"},"new_string":{"type":"string"},)"
    R"("replace_all":{"type":"boolean","default":false}},"required":["file_path","old_string","new_string"]}}})";
// Values that a parse and rewrite would respell: 1.0, 1e2, -0, an escaped letter and an escaped
// slash, along with keys out of alphabetical order. They come through unchanged only if the source
// text itself is forwarded.
const std::string kGrep =
    R"({"type":"function","function":{"name":"grep","parameters":{"type":"object","properties":{"pattern":)"
    R"({"type":"string","description":"caf\u00e9 \/ regex"},"limit":{"type":"integer","minimum":1.0,"maximum":1e2,)"
    R"("default":-0},"paths":{"type":"array","items":{"type":"string","enum":["z","a"]}}},"additionalProperties":false},)"
    R"("strict":true}})";
const std::string kNow = R"({"type":"function","function":{"name":"now","description":"The time"}})";
// Built from the pieces above. Strings at namespace scope are initialised in the order they are
// written, so the pieces must stay before their lists, and the lists before the case table.
const std::string kTools = "[" + kEdit + "," + kGrep + "," + kNow + "]";

const std::string kSystem = R"({"role":"system","content":"You are a coding agent.\nRun tests with `make test`."})";
const std::string kUser =
    R"({"role":"user","content":[{"type":"text","text":"fix the build","cache_control":{"type":"ephemeral"}}]})";
// The arguments are a JSON document inside a JSON string, so their quotes are escaped twice over
// in meaning but must leave exactly as written here.
const std::string kCall =
    R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"edit",)"
    R"("arguments":"{\"file_path\":\"a.c\",\"old_string\":\"x\",\"new_string\":\"y\"}"}}]})";
const std::string kResult = R"({"tool_call_id":"call_1","role":"tool","content":"Edited a.c \u2714"})";
const std::string kMessages = "[" + kSystem + "," + kUser + "," + kCall + "," + kResult + "]";

// One request and the text expected back. The name becomes part of the test's name, so it must be
// unique and made of letters and digits.
struct AsSent {
  const char* name;
  std::string body;
  std::string forwarded{};  // empty: the body itself
};

// Spacing is kept inside an element but not around it: "[ {...} ]" comes out as "[{...}]", because
// the list is written by the encoder and its elements are copied. In the same way top-level
// members go out in declared order, with members the records do not declare, such as
// stream_options, after them, while each value keeps its spelling.
const std::vector<AsSent> kAsSent = {
    {"StreamedAgentStepWithToolsAndUsage",
     R"({"model":"gpt-4o","messages":)" + kMessages + R"(,"stream":true,"tools":)" + kTools +
         R"(,"stream_options":{"include_usage":true}})"},
    {"SpacingInsideValuesIsKept",
     R"({"model":"m","messages":[ { "role" : "user" , "content" : "hi" } ],"tools":[ )" + kNow + R"( ]})",
     R"({"model":"m","messages":[{ "role" : "user" , "content" : "hi" }],"tools":[)" + kNow + "]}"},
    {"NumbersKeepTheirSpelling",
     R"({"model":"m","messages":[],"temperature":1e0,"top_p":1.0,"max_tokens":1024,"seed":-0})"},
    {"NegativeZeroTemperature", R"({"model":"m","messages":[],"temperature":-0})"},
    {"EscapesKeepTheirSpelling",
     R"({"model":"gpt\/4o","messages":[{"role":"user","content":"caf\u00e9 \/tmp \ud83d\ude00","name":"\u0041"}]})"},
    {"NullsAreKeptWhereSent",
     R"({"model":"m","messages":[],"temperature":null,"stream":null,"tools":null,"tool_choice":null,"stop":null})"},
    {"SideRequestThatMustCallATool",
     R"({"model":"m","messages":[{"role":"user","content":"Is the task done?"}],"tools":[)" + kNow +
         R"(],"tool_choice":"required","stop":["\n\n"]})"},
    {"ToolChoiceObject",
     R"({"model":"m","messages":[],"tools":[)" + kNow + R"(],"tool_choice":{"function":{"name":"now"},"type":"function"}})"},
    {"TopLevelMembersStillGoDeclaredFirst",
     R"({"stream_options":{"include_usage":true},"messages":)" + kMessages + R"(,"stream":true,"model":"m"})",
     R"({"model":"m","messages":)" + kMessages + R"(,"stream":true,"stream_options":{"include_usage":true}})"},
};

// Holds the parameter for the table cases. The plain tests below share the name but not this
// class, since TEST derives from testing::Test.
class CodecAsSent : public testing::TestWithParam<AsSent> {};

TEST_P(CodecAsSent, ForwardsTheValuesAsSent) {
  const AsSent& c = GetParam();
  const auto request = decode_request(c.body, Dialect::OpenAi);
  ASSERT_TRUE(request) << request.error().display();
  EXPECT_EQ(encode_request(*request), c.forwarded.empty() ? c.body : c.forwarded);
}

INSTANTIATE_TEST_SUITE_P(Table, CodecAsSent, testing::ValuesIn(kAsSent),
                         [](const auto& info) { return std::string(info.param.name); });

// Strict reading keeps no texts: its encoding stays the records' own.
TEST(CodecAsSent, StrictDialectStillWritesTheRecords) {
  // No dialect is passed, so the strict default applies. The same edit tool that the other tests
  // forward untouched is rewritten here.
  const auto request = decode_request(R"({"model":"gpt\/4o","messages":[ {"content":"caf\u00e9","role":"user"} ],)"
                                      R"("temperature":1e0,"tools":[)" + kEdit + "]}");
  ASSERT_TRUE(request) << request.error().display();
  for (const auto& member : request->member_source) EXPECT_TRUE(member.text.empty());
  // What the records do to the text: "gpt\/4o" loses its escape, 1e0 becomes 1.0, role moves
  // before content, and the schema's keys are sorted, so new_string comes before old_string and
  // type comes last.
  EXPECT_EQ(encode_request(*request),
            R"({"model":"gpt/4o","messages":[{"role":"user","content":"café"}],"temperature":1.0,"tools":[)"
            R"({"type":"function","function":{"name":"edit","description":"Edit a file","parameters":{"properties":)"
            R"({"file_path":{"type":"string"},"new_string":{"type":"string"},"old_string":{"type":"string"},)"
            R"("replace_all":{"default":false,"type":"boolean"}},"required":["file_path","old_string","new_string"],)"
            R"("type":"object"}}}]})");
}

ChatCompletionRequest agent_step() {
  auto request = decode_request(R"({"model":"gpt-4o","messages":)" + kMessages + R"(,"stream":true,"tools":)" + kTools + "}",
                                Dialect::OpenAi);
  // EXPECT and a fallback value, because ASSERT can be used only in functions returning void.
  // After a failed decode the caller goes on with an empty request and fails on its own
  // comparison.
  EXPECT_TRUE(request) << request.error().display();
  return request ? std::move(*request) : ChatCompletionRequest{};
}

TEST(CodecAsSent, AChangedMessageIsWrittenAnewAndItsNeighboursAsSent) {
  auto request = agent_step();
  // As the chat handler does: the stages work on a copy, their messages replace the request's.
  std::vector<ChatMessage> staged = request.messages;
  // Message 1 is the user's. The new part has an empty place for extra members, so the
  // cache_control the client sent is gone from the output as well.
  staged[1].content = std::vector<ContentPart>{TextPart{"fix the build (shortened)", {}}};
  staged[3].content = std::string("Edited a.c \u2714");  // the same text: still as sent
  request.messages = std::move(staged);
  // The delimiter j is needed because the text contains a closing bracket followed by a quote,
  // which would end a plain raw literal.
  EXPECT_EQ(encode_request(request),
            R"({"model":"gpt-4o","messages":[)" + kSystem +
                R"j(,{"role":"user","content":[{"type":"text","text":"fix the build (shortened)"}]},)j" + kCall + "," +
                kResult + R"(],"stream":true,"tools":)" + kTools + "}");
}

TEST(CodecAsSent, ARewrittenModelAndADroppedToolLeaveTheRestAsSent) {
  auto request = agent_step();
  request.model = "local";
  // Removes the grep tool in the middle. The two left keep their own texts, so a text must belong
  // to its tool and not to a position in the list.
  request.tools->erase(request.tools->begin() + 1);
  request.stream = false;
  EXPECT_EQ(encode_request(request), R"({"model":"local","messages":)" + kMessages + R"(,"stream":false,"tools":[)" +
                                         kEdit + "," + kNow + "]}");
}

TEST(CodecAsSent, ToolsAStageSetOrDroppedAreWrittenAsTheRecordsSay) {
  // The client sent an explicit null, which is kept when nothing changes. Once a stage sets a
  // list, the remembered null must not win over it.
  auto none = decode_request(R"({"model":"m","messages":[],"tools":null})", Dialect::OpenAi);
  ASSERT_TRUE(none) << none.error().display();
  none->tools = std::vector<Tool>{Tool{"function", ToolFunction{"now", std::nullopt, std::nullopt, {}}, {}}};
  EXPECT_EQ(encode_request(*none), R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"now"}}]})");
  auto some = agent_step();
  // The opposite case: the request came with tools, and clearing them has to remove the member
  // altogether instead of bringing back its source text or writing null.
  some.tools.reset();
  EXPECT_EQ(encode_request(some), R"({"model":"gpt-4o","messages":)" + kMessages + R"(,"stream":true})");
}

TEST(CodecAsSent, AChangedSchemaIsWrittenAnew) {
  auto request = agent_step();
  // as_object gives a pointer into the record, so the erase edits the request's own schema in
  // place.
  auto& parameters = *(*request.tools)[0].function.parameters->as_object();
  parameters.erase("required");
  const std::string forwarded = encode_request(request);
  // In the client's text "type" came first in the schema; "properties" directly after the opening
  // brace shows that the schema was written from its sorted members.
  EXPECT_NE(forwarded.find(R"("parameters":{"properties":{"file_path")"), std::string::npos) << forwarded;
  // Searching the whole body is enough, since the edit tool is the only one whose schema had this
  // member.
  EXPECT_EQ(forwarded.find("\"required\""), std::string::npos) << forwarded;
}

// Records copied out of a request (as for the local model's prompt) share the body
// they came in: they stay valid, and as sent, after the request and the body are gone.
TEST(CodecAsSent, CopiedRecordsOutliveTheRequestTheyCameIn) {
  std::vector<ChatMessage> messages;
  std::vector<Tool> tools;
  {
    // The decoder is given shared ownership of the body here, unlike in the other tests, so that
    // its lifetime can be followed.
    auto body = std::make_shared<std::string>(R"({"model":"m","messages":)" + kMessages + R"(,"tools":)" + kTools + "}");
    auto request = decode_request(std::shared_ptr<const std::string>(body));
    ASSERT_TRUE(request) << request.error().display();
    // Gives up the test's own reference while the request is still in use; from here on the body
    // lives through what the decoder kept.
    body.reset();
    messages = request->messages;
    tools = *request->tools;
  }
  // A new request knows nothing of the old one's members, so the client's spelling in the output
  // can come only from the copied messages and tools.
  ChatCompletionRequest copy;
  copy.model = "m";
  copy.messages = std::move(messages);
  copy.tools = std::move(tools);
  EXPECT_EQ(encode_request(copy), R"({"model":"m","messages":)" + kMessages + R"(,"tools":)" + kTools + "}");
}

TEST(CodecAsSent, SourceTextsDoNotMakeRecordsDiffer) {
  auto sent = agent_step();
  const auto strict = decode_request(R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
  // Same values as the strict request above, but with other spacing, another member order and the
  // source text kept.
  const auto open = decode_request(R"({"model":"m","messages":[ {"content":"hi","role":"user"} ]})", Dialect::OpenAi);
  ASSERT_TRUE(strict && open);
  EXPECT_EQ(*strict, *open);
  // Two separate decodes of the same body compare equal, so equality does not depend on which
  // buffer the texts lie in.
  EXPECT_EQ(sent, agent_step());
}

}  // namespace
}  // namespace quorvane::types

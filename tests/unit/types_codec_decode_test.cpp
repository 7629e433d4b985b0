// Decoding errors of chat requests: message, path, line and column.

#include <gtest/gtest.h>

#include <string>

#include "types/chat_codec.hpp"

namespace quorvane::types {
namespace {

using Category = JsonError::Category;

// One row of the table: a request body that must be refused, and what its error must say.
struct ErrorCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  std::string body;
  // Data stands for JSON that does not fit the record, Syntax for text that breaks the grammar and
  // Eof for a body that ends too early. Some rows are less plain: a number as role, nesting beyond
  // the limit and the number 1e400 count as Syntax.
  Category category;
  // Empty for the top level. A missing or repeated member is charged to the object that holds it,
  // so a message without content gives messages[0], not messages[0].content. A trailing comma
  // inside a message gives messages[0].? because no further member name was read.
  std::string path;
  // Columns start at 1. After kHead, the brace of {"role":"robot" is column 26, the name takes 27
  // to 32, the colon 33 and the value 34 to 40, so the unknown role is reported at its closing
  // quote, 40. A map in place of the messages list is not entered: the error is at 24, the colon
  // before the brace. A line feed starts the next line at column 0, which is where a raw one
  // inside a string is reported.
  std::string text;  // message " at line L column C"
};

// nested(3) gives [[[]]]. The depth must not be negative, since the cast would turn it into a huge
// length.
std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

// What a case appends starts at column 26, so a change to this text shifts the expected columns of
// the cases built on it.
const std::string kHead = R"({"model":"m","messages":[)";  // 25 bytes, '[' at column 25

class DecodeRequestErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(DecodeRequestErrors, ReportsMessagePathAndPosition) {
  const ErrorCase& c = GetParam();
  const auto result = decode_request(c.body);
  // Must stop the test here, because error() may be read only when there is no value.
  ASSERT_FALSE(result.has_value()) << c.body;
  EXPECT_EQ(result.error().category, c.category);
  EXPECT_EQ(result.error().path, c.path);
  // display() joins the message and the position, so this one comparison covers text, line and
  // column.
  EXPECT_EQ(result.error().display(), c.text);
}

// Content that fits no variant gets one fixed message, so an unknown part type and a part without
// its text read alike. The position depends on what follows: a 5 before another member is reported
// at its own column, 51, while null as the last member takes 51 to 54 and is reported at 55, the
// closing brace. A bad tool_choice as last member is likewise reported at the brace. The repeated
// stream member shows that a name counts as seen even when its value was null.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeRequestErrors,
    testing::Values(
        ErrorCase{"UnknownRole", kHead + R"({"role":"robot","content":"x"}]})", Category::Data,
                  "messages[0].role",
                  "unknown variant `robot`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 40"},
        ErrorCase{"MissingModelAtClosingBrace", R"({"messages":[],"x":"y"})", Category::Data, "",
                  "missing field `model` at line 1 column 23"},
        ErrorCase{"MemberNamesAreCaseSensitive", R"({"Model":"m","messages":[]})", Category::Data, "",
                  "missing field `model` at line 1 column 27"},
        ErrorCase{"MissingMessages", R"({"model":"m"})", Category::Data, "",
                  "missing field `messages` at line 1 column 13"},
        ErrorCase{"DuplicateMember", R"({"model":"m","model":"n","messages":[]})", Category::Data, "",
                  "duplicate field `model` at line 1 column 20"},
        ErrorCase{"DuplicateNullOptional", R"({"model":"m","messages":[],"stream":null,"stream":null})",
                  Category::Data, "", "duplicate field `stream` at line 1 column 49"},
        ErrorCase{"MissingContent", kHead + R"({"role":"user"}]})", Category::Data, "messages[0]",
                  "missing field `content` at line 1 column 40"},
        ErrorCase{"NullContent", kHead + R"({"role":"user","content":null}]})", Category::Data,
                  "messages[0].content",
                  "data did not match any variant of untagged enum MessageContent at line 1 column 55"},
        ErrorCase{"ContentNotLastStopsAtItsEnd", kHead + R"({"role":"user","content":5,"name":"n"}]})",
                  Category::Data, "messages[0].content",
                  "data did not match any variant of untagged enum MessageContent at line 1 column 51"},
        ErrorCase{"UnknownPartType", kHead + R"({"role":"user","content":[{"type":"video"}]}]})",
                  Category::Data, "messages[0].content",
                  "data did not match any variant of untagged enum MessageContent at line 1 column 69"},
        ErrorCase{"PartWithoutItsMember", kHead + R"({"role":"user","content":[{"type":"text"}]}]})",
                  Category::Data, "messages[0].content",
                  "data did not match any variant of untagged enum MessageContent at line 1 column 68"},
        ErrorCase{"StopAsSingleString", R"({"model":"m","messages":[],"stop":"\n"})", Category::Data, "stop",
                  R"(invalid type: string "\n", expected a sequence at line 1 column 38)"},
        ErrorCase{"MaxTokensTooLarge", R"({"model":"m","messages":[],"max_tokens":4294967296})", Category::Data,
                  "max_tokens", "invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
        ErrorCase{"MaxTokensNegative", R"({"model":"m","messages":[],"max_tokens":-1})", Category::Data,
                  "max_tokens", "invalid value: integer `-1`, expected u32 at line 1 column 42"},
        ErrorCase{"MaxTokensFraction", R"({"model":"m","messages":[],"max_tokens":1.5})", Category::Data,
                  "max_tokens", "invalid type: floating point `1.5`, expected u32 at line 1 column 43"},
        ErrorCase{"TemperatureString", R"({"model":"m","messages":[],"temperature":"hot"})", Category::Data,
                  "temperature", R"(invalid type: string "hot", expected f32 at line 1 column 46)"},
        ErrorCase{"StreamNotBoolean", R"({"model":"m","messages":[],"stream":1})", Category::Data, "stream",
                  "invalid type: integer `1`, expected a boolean at line 1 column 37"},
        ErrorCase{"ModelNull", R"({"model":null,"messages":[]})", Category::Data, "model",
                  "invalid type: null, expected a string at line 1 column 13"},
        ErrorCase{"MessagesObject", R"({"model":"m","messages":{}})", Category::Data, "messages",
                  "invalid type: map, expected a sequence at line 1 column 24"},
        ErrorCase{"MessageNotRecord", kHead + R"("hi"]})", Category::Data, "messages[0]",
                  R"(invalid type: string "hi", expected struct ChatMessage at line 1 column 29)"},
        ErrorCase{"PositionalMessageTooShort", kHead + R"(["user"]]})", Category::Data, "messages[0]",
                  "invalid length 1, expected struct ChatMessage with 4 elements at line 1 column 33"},
        ErrorCase{"PositionalRequestTooShort", R"(["m",[]])", Category::Data, "",
                  "invalid length 2, expected struct ChatCompletionRequest with 9 elements at line 1 column 8"},
        ErrorCase{"ToolWithoutDescription",
                  R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":{}}}]})",
                  Category::Data, "tools[0].function", "missing field `description` at line 1 column 94"},
        ErrorCase{"ToolChoiceNumber", R"({"model":"m","messages":[],"tool_choice":5})", Category::Data,
                  "tool_choice", "data did not match any variant of untagged enum ToolChoice at line 1 column 43"},
        ErrorCase{"ToolChoiceFunctionWithoutName",
                  R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{}}})", Category::Data,
                  "tool_choice", "data did not match any variant of untagged enum ToolChoice at line 1 column 75"},
        ErrorCase{"EmptyBody", "", Category::Eof, "", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"NotJson", "hello", Category::Syntax, "", "expected value at line 1 column 1"},
        ErrorCase{"TopLevelNumber", "42", Category::Data, "",
                  "invalid type: integer `42`, expected struct ChatCompletionRequest at line 1 column 2"},
        ErrorCase{"CutAfterMember", R"({"model":"m")", Category::Eof, "",
                  "EOF while parsing an object at line 1 column 12"},
        ErrorCase{"CutInsideString", kHead + R"({"role":"user","content":"abc)", Category::Eof,
                  "messages[0].content", "EOF while parsing a string at line 1 column 54"},
        ErrorCase{"TrailingCommaInList", kHead + R"({"role":"user","content":"x"},]})", Category::Syntax,
                  "messages", "trailing comma at line 1 column 56"},
        ErrorCase{"TrailingCommaInMessage", kHead + R"({"role":"user","content":"x",}]})", Category::Syntax,
                  "messages[0].?", "trailing comma at line 1 column 55"},
        ErrorCase{"RoleNumberIsSyntax", kHead + R"({"role":5,"content":"x"}]})", Category::Syntax,
                  "messages[0].role", "expected value at line 1 column 34"},
        ErrorCase{"ControlCharacterInString", "{\"model\":\"a\nb\",\"messages\":[]}", Category::Syntax, "model",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        ErrorCase{"InvalidEscape", R"({"model":"a\qb","messages":[]})", Category::Syntax, "model",
                  "invalid escape at line 1 column 13"},
        ErrorCase{"LoneTrailingSurrogate", R"({"model":"\udc00","messages":[]})", Category::Syntax, "model",
                  "lone leading surrogate in hex escape at line 1 column 16"},
        ErrorCase{"InvalidUtf8AtClosingQuote", "{\"model\":\"a\xff\",\"messages\":[]}", Category::Syntax,
                  "model", "invalid unicode code point at line 1 column 13"},
        ErrorCase{"NumberOutOfRangeInParameters",
                  R"({"model":"m","messages":[],"tools":[{"type":"t","function":{"name":"f","description":"d","parameters":1e400}}]})",
                  Category::Syntax, "tools[0].function.parameters", "number out of range at line 1 column 107"},
        ErrorCase{"DeepNestingIsSyntax",
                  R"({"model":"m","messages":[],"tools":[{"type":"t","function":{"name":"f","description":"d","parameters":)" +
                      nested(200) + "}}]}",
                  Category::Syntax, "tools[0].function.parameters" + [] {
                    // Four containers surround the parameters value: the request, the tools list,
                    // the tool and its function. The text before the brackets is 102 bytes long,
                    // so column 226 is the 124th bracket, which would open level 128 and is
                    // refused. The 123 arrays already open outside it add one [0] each. A
                    // different limit would change both this count and the column.
                    std::string path;
                    for (int i = 0; i < 123; ++i) path += "[0]";
                    return path;
                  }(),
                  "recursion limit exceeded at line 1 column 226"},
        ErrorCase{"SecondLineColumn", "{\"model\":\"m\",\n\"messages\":[],\n\"max_tokens\":-7}", Category::Data,
                  "max_tokens", "invalid value: integer `-7`, expected u32 at line 3 column 15"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// Decoding ends at the brace that closes the request, so success says nothing about the bytes
// behind it.
TEST(DecodeRequest, IgnoresBytesAfterTheTopLevelValue) {
  const auto result = decode_request(R"({"model":"m","messages":[]} and then {{{ garbage)");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->model, "m");
}

TEST(DecodeRequest, SkipsUnknownMembersButChecksTheirSyntax) {
  EXPECT_TRUE(decode_request(R"({"model":"m","x":{"a":[1,2,{"b":null}]},"messages":[]})").has_value());
  const auto broken = decode_request(R"({"model":"m","x":[1,],"messages":[]})");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().path, "x");
  // The comma is at column 20, and the bracket at 21 stands where a value was expected. A skipped
  // list reports it in these words, while the messages list has its own trailing comma message.
  EXPECT_EQ(broken.error().display(), "expected value at line 1 column 21");
}

// 5000 levels pass under an unknown member, although 200 levels under a tool's parameters fail in
// the table above. The depth limit covers the stored value and not a skipped one, so skipping must
// not be limited by a recursion bound.
TEST(DecodeRequest, SkippedMembersHaveNoDepthBound) {
  const std::string body = R"({"model":"m","x":)" + nested(5000) + R"(,"messages":[]})";
  EXPECT_TRUE(decode_request(body).has_value());
}

TEST(DecodeRequest, IntegerTemperatureIsAFloat) {
  const auto result = decode_request(R"({"model":"m","messages":[],"temperature":1,"top_p":0.5})");
  ASSERT_TRUE(result.has_value());
  // The JSON integer 1 is accepted for a float member; no fraction is required.
  EXPECT_EQ(result->temperature, 1.0f);
  EXPECT_EQ(result->top_p, 0.5f);
}

TEST(DecodeRequest, NullOptionalsAreAbsent) {
  const auto result = decode_request(
      R"({"model":"m","messages":[{"role":"user","content":"x","name":null,"tool_call_id":null}],)"
      R"("temperature":null,"top_p":null,"max_tokens":null,"stream":null,"tools":null,"tool_choice":null,"stop":null})");
  ASSERT_TRUE(result.has_value());
  // The optional members stay unset here. Comparing whole records shows that a null leaves no
  // trace, neither in the request nor in its message.
  ChatCompletionRequest expected;
  expected.model = "m";
  expected.messages.push_back(ChatMessage{MessageRole::User, "x", std::nullopt, std::nullopt});
  EXPECT_EQ(*result, expected);
}

TEST(DecodeRequest, ReadsEveryMember) {
  // The top-level members come in the reverse of the order in which they are encoded, and the text
  // part gives its text before its type, so decoding cannot rely on member order.
  const auto result = decode_request(
      R"({"stop":["\n","END"],"tool_choice":{"type":"function","function":{"name":"f"}},)"
      R"("tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"b":1,"a":[true,null,-2,1.5]}}}],)"
      R"("stream":false,"max_tokens":4294967295,"top_p":0.9,"temperature":0.7,)"
      R"("messages":[{"role":"system","content":"s"},{"role":"tool","content":[{"text":"t","type":"text"},)"
      R"({"type":"image_url","image_url":{"url":"data:x","detail":"low"}}],"name":"n","tool_call_id":"c"}],"model":"m"})");
  // The part after << is evaluated only when the check fails, so error() is not touched on a good
  // result.
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const ChatCompletionRequest& r = *result;
  EXPECT_EQ(r.model, "m");
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[1].role, MessageRole::Tool);
  // Content holds either a plain string or a list of parts; std::get throws if it is the string,
  // which fails the test.
  const auto& parts = std::get<std::vector<ContentPart>>(r.messages[1].content);
  // Fatal, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(std::get<TextPart>(parts[0]).text, "t");
  EXPECT_EQ(std::get<ImagePart>(parts[1]).image_url, (ImageUrl{"data:x", "low"}));
  EXPECT_EQ(r.messages[1].name, "n");
  EXPECT_EQ(r.messages[1].tool_call_id, "c");
  // 0.7 has no exact binary form. Equality holds only if the decoder rounds to the same 32-bit
  // value as the literal 0.7f.
  EXPECT_EQ(r.temperature, 0.7f);
  EXPECT_EQ(r.top_p, 0.9f);
  // The largest 32-bit value is accepted; the table above refuses the next one, 4294967296.
  EXPECT_EQ(r.max_tokens, 4294967295u);
  EXPECT_EQ(r.stream, false);
  ASSERT_TRUE(r.tools.has_value());
  // Numbers in a free-form value keep their kind: 1 is an unsigned integer, -2 a signed one and
  // 1.5 a double.
  EXPECT_EQ((*r.tools)[0].function.parameters,
            json::Value(json::Object{{"a", json::Array{true, nullptr, std::int64_t{-2}, 1.5}}, {"b", std::uint64_t{1}}}));
  EXPECT_EQ(r.tool_choice, ToolChoice(ToolChoiceObject{"function", {"f"}}));
  EXPECT_EQ(r.stop, (std::vector<std::string>{"\n", "END"}));
}

TEST(DecodeRequest, AcceptsPositionalRecordsAndPartForms) {
  // Records may come as arrays with their members by position. The request has nine places: model,
  // messages, five nulls for temperature, top_p, max_tokens, stream and tools, then tool_choice
  // and stop. A message has four: role, content, name and tool_call_id. A part may also give its
  // type as a number, 0 for text and 1 for an image.
  const auto result = decode_request(
      R"(["m",[["user",[["text","hi"],[1,["u",null]],{"type":0,"text":"x"}],null,null]],null,null,null,null,null,"auto",null])");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const auto& parts = std::get<std::vector<ContentPart>>(result->messages[0].content);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(std::get<TextPart>(parts[0]).text, "hi");
  EXPECT_EQ(std::get<ImagePart>(parts[1]).image_url, (ImageUrl{"u", std::nullopt}));
  EXPECT_EQ(std::get<TextPart>(parts[2]).text, "x");
  EXPECT_EQ(result->tool_choice, ToolChoice(std::string("auto")));
}

TEST(DecodeRequest, PositionalRecordWithExtraElementIsSyntaxError) {
  // The four places of a message are filled, so the 5 at column 48 stands where the closing
  // bracket was expected. Too many elements are a Syntax error, while too few are a Data error in
  // the table above.
  const auto result = decode_request(kHead + R"(["user","x",null,null,5]]})");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().category, Category::Syntax);
  EXPECT_EQ(result.error().path, "messages[0]");
  EXPECT_EQ(result.error().display(), "trailing characters at line 1 column 48");
}

TEST(DecodeRequest, RoleInObjectForm) {
  // A role may also be an object with a single member that is named after the role and holds null.
  // The empty content is a value and does not count as missing.
  const auto ok = decode_request(kHead + R"({"role":{"assistant":null},"content":""}]})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->messages[0].role, MessageRole::Assistant);
  EXPECT_EQ(std::get<std::string>(ok->messages[0].content), "");
}

TEST(DecodeRequest, UnescapesStringsAndMemberNames) {
  const auto result = decode_request(R"({"mod\u0065l":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","messages":[]})");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->model, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(DecodeResponse, ReadsAnswer) {
  const auto result = decode_response(
      R"({"id":"x","object":"chat.completion","created":1700000000,"model":"m",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"{\"intent\":\"SHELL\"}"},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->created, 1700000000u);
  // The content is itself JSON text. Decoding removes one level of escapes and leaves the inner
  // object as a string.
  EXPECT_EQ(std::get<std::string>(result->choices[0].message.content), R"({"intent":"SHELL"})");
  EXPECT_EQ(result->usage, (Usage{1, 2, 3}));
}

TEST(DecodeResponse, NullFinishReasonIsRefused) {
  const auto result = decode_response(
      R"({"id":"x","object":"o","created":1,"model":"m","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":"a"},"finish_reason":null}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().path, "choices[0].finish_reason");
  // Null does not stand for an absent value here, unlike in the optional members of a request. The
  // message member carries no position, in contrast to display().
  EXPECT_EQ(result.error().message, "invalid type: null, expected a string");
}

TEST(DecodeResponse, MissingUsage) {
  const auto result = decode_response(R"({"id":"x","object":"o","created":1,"model":"m","choices":[]})");
  ASSERT_FALSE(result.has_value());
  // Column 60 is the closing brace, the first point at which a member is known to be missing.
  EXPECT_EQ(result.error().display(), "missing field `usage` at line 1 column 60");
}

}  // namespace
}  // namespace quorvane::types

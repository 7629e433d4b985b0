// Refusals of a chat request body: status and plain-text body, checked in order
// content type, size, syntax, shape.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/message.hpp"
#include "server/chat_body.hpp"

namespace quorvane::server {
namespace {

constexpr std::string_view kValid = R"({"model":"m","messages":[]})";
constexpr const char* k415 = "Expected request with `Content-Type: application/json`";
constexpr const char* k413 = "Failed to buffer the request body: length limit exceeded";

struct ContentTypeCase {
  // An absent header (nullopt) and a present but empty one are separate cases; the table refuses
  // both.
  std::optional<std::string_view> header;
  bool accepted;
};

class ContentTypes : public testing::TestWithParam<ContentTypeCase> {};

TEST_P(ContentTypes, AcceptsJsonMediaTypesOnly) {
  const auto result = decode_chat_body(GetParam().header, kValid, false);
  EXPECT_EQ(result.has_value(), GetParam().accepted) << GetParam().header.value_or("<none>");
  if (!result) {
    EXPECT_EQ(result.error().status, 415);
    EXPECT_EQ(result.error().body, k415);
  }
}

// Accepted types have the main type application and a subtype of json or one ending in +json, in
// any letter case. Sharing a prefix isn't enough, as jsonl and json-seq show, and text/json fails
// on its main type. Parameters may follow, but "charset" without a value makes the whole header
// unacceptable.
INSTANTIATE_TEST_SUITE_P(
    Table, ContentTypes,
    testing::Values(ContentTypeCase{std::nullopt, false}, ContentTypeCase{"", false},
                    ContentTypeCase{"application/json", true},
                    ContentTypeCase{"application/json; charset=utf-8", true},
                    ContentTypeCase{"Application/JSON;charset=\"utf-8\"", true},
                    ContentTypeCase{"application/vnd.api+json", true},
                    ContentTypeCase{"application/merge-patch+JSON", true},
                    ContentTypeCase{"text/plain", false}, ContentTypeCase{"text/json", false},
                    ContentTypeCase{"application/jsonl", false}, ContentTypeCase{"application/json-seq", false},
                    ContentTypeCase{"application/x-www-form-urlencoded", false},
                    ContentTypeCase{"application", false}, ContentTypeCase{"application/json; charset", false}));

TEST(BodyRefusal, OversizedBodyIs413AfterTheContentTypeCheck) {
  // The last argument marks a body as too long already. The cut-off JSON gives 413 and not 400, so
  // size is judged before syntax; the next call keeps the flag but gets 415, so the content type
  // comes first.
  auto result = decode_chat_body("application/json", "{\"mo", true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().status, 413);
  EXPECT_EQ(result.error().body, k413);

  result = decode_chat_body("text/plain", "", true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().status, 415);

  // With the flag false, the length of the body itself still triggers the refusal, here at one
  // byte over the limit.
  const std::string big(http::kMaxRequestBody + 1, ' ');
  result = decode_chat_body("application/json", big, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().status, 413);
}

TEST(BodyRefusal, BodyOfExactlyTheLimitIsRead) {
  std::string body(kValid);
  // Padding with spaces reaches the limit without changing the JSON value, so the limit itself is
  // still allowed.
  body.resize(http::kMaxRequestBody, ' ');
  EXPECT_TRUE(decode_chat_body("application/json", body, false).has_value());
}

// Status 400 stands for text that can't be parsed as JSON, 422 for valid JSON of the wrong shape.
// The whole text is compared, including the path and column.
struct RefusalCase {
  std::string body;
  int status;
  std::string text;
};

class BodyRefusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(BodyRefusals, StatusAndText) {
  const auto result = decode_chat_body("application/json", GetParam().body, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().status, GetParam().status);
  EXPECT_EQ(result.error().body, GetParam().text);
}

// Columns count from 1 and point to where the decoder noticed the problem. {"model": is 9
// characters, so its end of input is at column 9, while an empty body gives column 0. The missing
// model is known only at the closing brace, column 23. The unknown role is reported at the closing
// quote of "robot", column 40. In the audio case the content array ends at column 140, and the
// error names 141, the brace closing that message. The stop value holds an escaped line feed,
// which the error text shows escaped again.
INSTANTIATE_TEST_SUITE_P(
    Table, BodyRefusals,
    testing::Values(
        RefusalCase{"", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
        RefusalCase{"{\"model\":", 400,
                    "Failed to parse the request body as JSON: model: EOF while parsing a value at line 1 column 9"},
        RefusalCase{"nope", 400, "Failed to parse the request body as JSON: expected ident at line 1 column 2"},
        RefusalCase{R"({"messages":[],"x":"y"})", 422,
                    "Failed to deserialize the JSON body into the target type: missing field `model` at line 1 column 23"},
        RefusalCase{R"({"model":"m","messages":[{"role":"robot","content":"x"}]})", 422,
                    "Failed to deserialize the JSON body into the target type: messages[0].role: unknown variant "
                    "`robot`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 40"},
        RefusalCase{R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"user","content":"b"},)"
                    R"({"role":"user","content":[{"type":"audio","audio":"x"}]}]})",
                    422,
                    "Failed to deserialize the JSON body into the target type: messages[2].content: data did not "
                    "match any variant of untagged enum MessageContent at line 1 column 141"},
        RefusalCase{R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":{}}}]})",
                    422,
                    "Failed to deserialize the JSON body into the target type: tools[0].function: missing field "
                    "`description` at line 1 column 94"},
        RefusalCase{R"({"model":"m","messages":[],"stop":"\n"})", 422,
                    "Failed to deserialize the JSON body into the target type: stop: invalid type: string \"\\n\", "
                    "expected a sequence at line 1 column 38"}));

TEST(BodyRefusal, AcceptedBodyIsDecoded) {
  // Decoding ends with the first complete JSON value, so the text after it is ignored and doesn't
  // cause a 400.
  const auto result = decode_chat_body("application/json", std::string(kValid) + "trailing", false);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->model, "m");
}

// The content type is checked before the body in this dialect too, so "{}" without a model gives
// 415 and not 422. An assistant message with null content is accepted.
TEST(OpenAiDialect, ChatBodyRefusalsAreTheSame) {
  const auto refused = decode_chat_body("text/plain", "{}", false, types::Dialect::OpenAi);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 415);
  const auto accepted = decode_chat_body("application/json",
                                         R"({"model":"m","messages":[{"role":"assistant","content":null}]})",
                                         false, types::Dialect::OpenAi);
  EXPECT_TRUE(accepted);
}

}  // namespace
}  // namespace quorvane::server

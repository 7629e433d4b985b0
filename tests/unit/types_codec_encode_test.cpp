// Encoding of chat records: member order, omitted optionals, escapes, floats, round trips.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "types/chat_codec.hpp"
#include "types/json/float_format.hpp"

namespace quorvane::types {
namespace {

// Decodes and encodes again, so the expected texts below depend on both directions. A refused body
// is reported here and yields an empty string. The check is not fatal because ASSERT returns
// without a value, which a function returning a string cannot do.
std::string reencode(std::string_view body) {
  auto request = decode_request(body);
  EXPECT_TRUE(request.has_value()) << request.error().display();
  return request ? encode_request(*request) : std::string();
}

TEST(EncodeRequest, OnlyModelAndMessagesStayTwoMembers) {
  EXPECT_EQ(reencode(R"({"messages":[], "temperature":null,"stream":null,"model":"m"})"),
            R"({"model":"m","messages":[]})");
}

// The record fixes the order, whatever the input had. The members tool_calls and user are unknown
// to it and vanish. The free-form parameters have no declared order and come out sorted by name, a
// before z.
TEST(EncodeRequest, WritesMembersInDeclaredOrderAndDropsUnknownOnes) {
  EXPECT_EQ(
      reencode(R"({"stop":["x"],"tool_choice":"none","stream":true,"max_tokens":10,"top_p":0.9,"temperature":0.7,)"
               R"("messages":[{"tool_call_id":"c","name":"n","content":"hi","role":"user","tool_calls":[]}],)"
               R"("model":"m","user":"u","tools":[{"function":{"parameters":{"z":1,"a":{}},"description":"d","name":"f"},"type":"function"}]})"),
      R"({"model":"m","messages":[{"role":"user","content":"hi","name":"n","tool_call_id":"c"}],)"
      R"("temperature":0.7,"top_p":0.9,"max_tokens":10,"stream":true,)"
      R"("tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"a":{},"z":1}}}],)"
      R"("tool_choice":"none","stop":["x"]})");
}

TEST(EncodeRequest, ImagePartPutsTypeFirstAndKeepsDetailAbsent) {
  EXPECT_EQ(reencode(R"({"model":"m","messages":[{"role":"user","content":[{"image_url":{"url":"u"},"type":"image_url"},)"
                     R"({"text":"t","type":"text","extra":1}]}]})"),
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"u"}},)"
            R"({"type":"text","text":"t"}]}]})");
}

TEST(EncodeRequest, ToolChoiceObjectIsWrittenBackAsGiven) {
  EXPECT_EQ(reencode(R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f"}}})"),
            R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f"}}})");
}

TEST(EncodeRequest, EscapesOnlyWhatJsonRequires) {
  ChatCompletionRequest request;
  // The count 16 takes in the literal up to the two bytes of the last character; the NUL is added
  // separately below.
  request.model = std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\xC3\xA9", 16);
  request.model += '\0';
  EXPECT_EQ(encode_request(request),
            "{\"model\":\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9\\u0000\",\"messages\":[]}");
}

struct FloatCase {
  float value;
  // Keeps a fraction or an exponent, so 1 is written 1.0. In the table 1e12 and 1e-6 are still
  // written out, while 1e13 and 1e-7 take an exponent.
  const char* json;
  // Drops an empty fraction and writes no exponent: 1e20 gives a 1 and twenty zeros.
  const char* display;
};

class FloatForms : public testing::TestWithParam<FloatCase> {};

TEST_P(FloatForms, ShortestRoundTripText) {
  std::string json;
  json::append_float(json, GetParam().value);
  EXPECT_EQ(json, GetParam().json);
  EXPECT_EQ(json::format_float_display(GetParam().value), GetParam().display);
}

// 0.123456789f is rounded to the nearest 32-bit float, and 0.12345679 is enough to read that same
// value back. Negative zero keeps its sign in both forms.
INSTANTIATE_TEST_SUITE_P(Table, FloatForms,
                         testing::Values(FloatCase{0.7f, "0.7", "0.7"}, FloatCase{0.123456789f, "0.12345679", "0.12345679"},
                                         FloatCase{1.0f, "1.0", "1"}, FloatCase{0.75f, "0.75", "0.75"},
                                         FloatCase{1e20f, "1e20", "100000000000000000000"},
                                         FloatCase{1e-7f, "1e-7", "0.0000001"}, FloatCase{1.5e-7f, "1.5e-7", "0.00000015"},
                                         FloatCase{1e-6f, "0.000001", "0.000001"}, FloatCase{123456.5f, "123456.5", "123456.5"},
                                         FloatCase{1e12f, "1000000000000.0", "1000000000000"},
                                         FloatCase{1e13f, "1e13", "10000000000000"}, FloatCase{-2.5f, "-2.5", "-2.5"},
                                         FloatCase{0.0f, "0.0", "0"}, FloatCase{-0.0f, "-0.0", "-0"}));

// JSON has no spelling for infinity or NaN, so both become null and the output stays valid JSON.
TEST(FloatForms, NonFiniteIsNull) {
  std::string json;
  json::append_float(json, std::numeric_limits<float>::infinity());
  json.push_back(',');
  json::append_float(json, std::nanf(""));
  EXPECT_EQ(json, "null,null");
}

// A double is still written out at 1e15 and takes an exponent at 1e16, where a float changes
// between 1e12 and 1e13. At the small end 1e-6 already takes an exponent, which it does not as a
// float.
TEST(FloatForms, DoublesUseTheWiderFixedWindow) {
  std::string json;
  for (double d : {1.0, 1.5, 1e15, 1e16, 1e-5, 1e-6, -3.25}) {
    json::append_double(json, d);
    json.push_back(' ');
  }
  EXPECT_EQ(json, "1.0 1.5 1000000000000000.0 1e16 0.00001 1e-6 -3.25 ");
}

TEST(EncodeRequest, TemperaturesAreHeldAs32BitFloats) {
  EXPECT_EQ(reencode(R"({"model":"m","messages":[],"temperature":0.123456789,"top_p":1})"),
            R"({"model":"m","messages":[],"temperature":0.12345679,"top_p":1.0})");
}

TEST(EncodeRequest, RoundTripIsStable) {
  const std::string body =
      R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"text","text":"a\u0000b"}]},)"
      R"({"role":"system","content":"\ud83d\ude00 \u00e9"}],"temperature":2,"max_tokens":0,)"
      R"("tools":[{"type":"x","function":{"name":"f","description":"","parameters":[1.0,-0,18446744073709551615,-9223372036854775808,1e300]}}]})";
  // The first pass may change the text: 2 becomes 2.0, the escaped emoji becomes UTF-8 bytes, and
  // -0 becomes -0.0 because an integer has no negative zero. The second pass must change nothing.
  // 18446744073709551615 keeps all its digits, which a double could not hold.
  const std::string once = reencode(body);
  EXPECT_EQ(reencode(once), once);
  // The middle piece is an ordinary literal because a raw string would not turn \xF0 into a byte.
  EXPECT_EQ(once,
            R"({"model":"m","messages":[{"role":"assistant","content":[{"type":"text","text":"a\u0000b"}]},)"
            "{\"role\":\"system\",\"content\":\"\xF0\x9F\x98\x80 \xC3\xA9\"}],\"temperature\":2.0,\"max_tokens\":0,"
            R"("tools":[{"type":"x","function":{"name":"f","description":"","parameters":[1.0,-0.0,18446744073709551615,-9223372036854775808,1e300]}}]})");
}

TEST(EncodeMessage, WritesOneMessage) {
  // The unset name is left out of the output, not written as null.
  const ChatMessage message{MessageRole::Tool, std::vector<ContentPart>{ImagePart{{"u", "high"}}}, std::nullopt, "id"};
  EXPECT_EQ(encode_message(message),
            R"({"role":"tool","content":[{"type":"image_url","image_url":{"url":"u","detail":"high"}}],"tool_call_id":"id"})");
}

TEST(EncodeResponse, RoundTrips) {
  const std::string body =
      R"({"id":"x","object":"chat.completion","created":1700000000,"model":"m","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";
  const auto response = decode_response(body);
  ASSERT_TRUE(response.has_value());
  // Equality with the input holds because body already has the encoder's member order and no
  // spaces.
  EXPECT_EQ(encode_response(*response), body);
}

}  // namespace
}  // namespace quorvane::types

// Secrets inside JSON text (kept raw members, pass-through bodies): decoded strings,
// JSON held in strings, bytes around a secret left as they were; pass-through body
// kinds; the kept members of an openai-mode chat request.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "guard_test_support.hpp"
#include "types/chat_codec.hpp"
#include "types/json/parse.hpp"
#include "types/json/writer.hpp"

namespace quorvane::guard {
namespace {

using namespace testing;

std::string s(const char* text) { return text; }

// `text` as a JSON string.
std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

// A kept "tool_calls" member whose arguments are the JSON text `arguments`.
std::string tool_calls(std::string_view arguments) {
  return R"([{"id":"call_1","type":"function","function":{"name":"write_file","arguments":)" + json_string(arguments) +
         "}}]";
}

const std::string kRedactedToken = "[REDACTED:github-token]";
const std::string kRedactedKeyId = "[REDACTED:aws-access-key-id]";

TEST(GuardJson, SecretsInStringsAreRedactedAndEveryOtherByteKept) {
  struct Case {
    std::string name, json, expected;
    std::size_t secrets;
  };
  const std::string pem = "-----BEGIN PRIVATE KEY-----\n" + s(kPemBody) + "-----END PRIVATE KEY-----\n";
  const std::vector<Case> cases{
      {"tool-call arguments", tool_calls(R"({"path":".env","text":"GH=)" + s(kGithubToken) + R"("})"),
       tool_calls(R"({"path":".env","text":"GH=)" + kRedactedToken + R"("})"), 1},
      // \u0067 is "g", escaped inside the arguments' own JSON (so "\\u0067" on the wire).
      {"escape inside the arguments", tool_calls(R"({"t":"\u0067hp_xEEsAoCaA2QTqpOoast0vQj8VMtbYo9Mqb5j"})"),
       tool_calls(R"({"t":")" + kRedactedToken + R"("})"), 1},
      {"escape in a plain string", R"({"note":"\u0067hp_xEEsAoCaA2QTqpOoast0vQj8VMtbYo9Mqb5j!"})",
       R"({"note":")" + kRedactedToken + R"(!"})", 1},
      {"secret starting with an escape", R"(["\u0041KIAIOSFODNN7EXAMPLE"])", R"([")" + kRedactedKeyId + R"("])", 1},
      {"nested objects and arrays", R"({"a":{"b":[1,-2.5e3,true,null,{"c":"key )" + s(kAwsKeyId) + R"("}]}})",
       R"({"a":{"b":[1,-2.5e3,true,null,{"c":"key )" + kRedactedKeyId + R"("}]}})", 1},
      {"other escapes and non-ASCII kept",
       R"({"t":"clé\u00e9 )" + s(kAwsKeyId) + R"( \/ ✓\n","u":"\u00e9\/"})",
       R"({"t":"clé\u00e9 )" + kRedactedKeyId + R"( \/ ✓\n","u":"\u00e9\/"})", 1},
      {"surrogate pair before a secret", R"(["\ud83d\ude00)" + s(kAwsKeyId) + R"("])",
       R"(["\ud83d\ude00)" + kRedactedKeyId + R"("])", 1},
      {"member name", R"({")" + s(kAwsKeyId) + R"(":1})", R"({")" + kRedactedKeyId + R"(":1})", 1},
      {"name and value of one member",
       R"({ "aws_secret_access_key" : ")" + s(kAwsSecret) + R"(" })",
       R"({ "aws_secret_access_key" : "[REDACTED:aws-secret-access-key]" })", 1},
      {"name and value inside the arguments",
       tool_calls(R"({"aws_secret_access_key":")" + s(kAwsSecret) + R"("})"),
       tool_calls(R"({"aws_secret_access_key":"[REDACTED:aws-secret-access-key]"})"), 1},
      {"private key in the arguments", tool_calls(R"({"content":)" + json_string(pem) + "}"),
       tool_calls(R"({"content":)" + json_string("[REDACTED:private-key]\n") + "}"), 1},
      {"string holding broken JSON", R"({"t":"{not json )" + s(kAwsKeyId) + R"("})",
       R"({"t":"{not json )" + kRedactedKeyId + R"("})", 1},
      // Behind a quote the line-start check of the .env rule fails; the string alone passes it.
      {".env line at the start of a string", R"(["DB_PASSWORD=s3cr3t-Pa55"])",
       R"(["DB_PASSWORD=[REDACTED:dotenv-secret]"])", 1},
      {"two secrets, two strings", R"([")" + s(kGithubToken) + R"(",")" + s(kAwsKeyId) + R"("])",
       R"([")" + kRedactedToken + R"(",")" + kRedactedKeyId + R"("])", 2},
      {"clean", R"({"t":"ghp_short \u0041KIA and AKIA","n":1.5e3,"z":[],"o":{},"s":"\"\\"} )",
       R"({"t":"ghp_short \u0041KIA and AKIA","n":1.5e3,"z":[],"o":{},"s":"\"\\"} )", 0},
      {"not JSON: scanned as text", "token " + s(kAwsKeyId) + " {", "token " + kRedactedKeyId + " {", 1},
  };
  for (const Case& c : cases) {
    std::string text = c.json;
    Report redacted;
    default_guard().redact_json(text, redacted);
    EXPECT_EQ(text, c.expected) << c.name;
    EXPECT_EQ(redacted.secrets, c.secrets) << c.name;
    Report inspected;
    default_guard().inspect_json(c.json, inspected);
    EXPECT_EQ(inspected.secrets, c.secrets) << c.name;
    if (json::parse(c.json)) {
      EXPECT_TRUE(json::parse(text)) << c.name << ": " << text;
    }
  }
}

// A pattern anchored at the text start matches a string on its own, never the whole
// JSON text: each string is then scanned by itself.
TEST(GuardJson, AnchoredExtraPatternsSeeEachString) {
  config::GuardConfig config;
  config.extra_patterns = {{"start-token", "^zz_[a-z]{8}"}};
  const auto guard = make_guard("redact", config);
  ASSERT_TRUE(guard);
  EXPECT_FALSE(guard->scanner().context_free());
  EXPECT_TRUE(default_guard().scanner().context_free());
  std::string json = R"({"a":"zz_abcdefgh","b":"x zz_abcdefgh"})";
  Report report;
  guard->redact_json(json, report);
  EXPECT_EQ(json, R"({"a":"[REDACTED:start-token]","b":"x zz_abcdefgh"})");
  EXPECT_EQ(report.secrets, 1U);
}

TEST(GuardJson, BodyKindFollowsTheMediaType) {
  struct Case {
    std::optional<std::string_view> type, encoding;
    BodyKind kind;
  };
  const std::vector<Case> cases{
      {"application/json", std::nullopt, BodyKind::Json},
      {" Application/JSON ; charset=utf-8", std::nullopt, BodyKind::Json},
      {"application/merge-patch+json", std::nullopt, BodyKind::Json},
      {"application/json", "identity", BodyKind::Json},
      {"application/json", "gzip", BodyKind::Unscanned},
      {"text/plain; charset=utf-8", std::nullopt, BodyKind::Text},
      {"application/x-www-form-urlencoded", std::nullopt, BodyKind::Text},
      {"application/x-ndjson", std::nullopt, BodyKind::Text},
      {"application/jsonl", std::nullopt, BodyKind::Text},
      {"image/svg+xml", std::nullopt, BodyKind::Text},
      {"multipart/form-data; boundary=x", std::nullopt, BodyKind::Unscanned},
      {"audio/mpeg", std::nullopt, BodyKind::Unscanned},
      {"application/octet-stream", std::nullopt, BodyKind::Unscanned},
      {"application/jsonx", std::nullopt, BodyKind::Unscanned},
      {std::nullopt, std::nullopt, BodyKind::Unscanned},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(body_kind(c.type, c.encoding), c.kind) << c.type.value_or("<none>") << " " << c.encoding.value_or("");
  }
}

TEST(GuardJson, BodiesAreScreenedByKind) {
  struct Case {
    BodyKind kind;
    std::string body, redacted;
  };
  const std::string token = kGithubToken;
  const std::vector<Case> cases{
      {BodyKind::Json, R"({"input":["a",")" + token + R"("]})", R"({"input":["a",")" + kRedactedToken + R"("]})"},
      {BodyKind::Json, R"({"input":"\u0067hp_xEEsAoCaA2QTqpOoast0vQj8VMtbYo9Mqb5j"})",
       R"({"input":")" + kRedactedToken + R"("})"},
      {BodyKind::Json, "{broken " + token, "{broken " + kRedactedToken},
      {BodyKind::Text, "input=" + token + "&x=1", "input=" + kRedactedToken + "&x=1"},
      {BodyKind::Unscanned, "--b\r\n\r\n" + token + "\r\n--b--", "--b\r\n\r\n" + token + "\r\n--b--"},
  };
  const auto blocking = make_guard("block");
  for (const Case& c : cases) {
    std::string body = c.body;
    EXPECT_FALSE(default_guard().screen_body(body, c.kind));
    EXPECT_EQ(body, c.redacted);
    body = c.body;
    const auto refusal = blocking->screen_body(body, c.kind);
    EXPECT_EQ(body, c.body);
    if (c.kind == BodyKind::Unscanned) {
      EXPECT_FALSE(refusal);
    } else {
      ASSERT_TRUE(refusal) << c.body;
      EXPECT_EQ(refusal->status, 403);
      EXPECT_EQ(refusal->body, "Request not forwarded: it contains secrets (github-token)");
    }
  }
}

// Every kept member of an openai-mode request leaves redacted; the declared members
// and the order stay as they were.
TEST(GuardJson, ScreenCoversTheKeptMembersOfARequest) {
  const std::string token = kGithubToken;
  const std::string key = kAwsKeyId;
  const auto body = [](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                       const std::string& e) {
    return R"({"model":"m","messages":[)"
           R"({"role":"user","content":[{"type":"text","text":"hi","cache":{"note":")" + a + R"("}}]},)"
           R"({"role":"assistant","content":null,"tool_calls":)" + tool_calls(R"({"k":")" + b + R"("})") + "},"
           R"({"role":"tool","content":"ok","tool_call_id":"call_1"}],)"
           R"("tools":[{"type":"function","function":{"name":"f","strict":")" + c + R"("},"x":")" + d + R"("}],)"
           R"("metadata":{"user":")" + e + R"("}})";
  };
  auto request = types::decode_request(body(token, key, token, key, token), types::Dialect::OpenAi);
  ASSERT_TRUE(request) << request.error().display();
  auto blocked = *request;
  EXPECT_FALSE(default_guard().screen(*request));
  EXPECT_EQ(types::encode_request(*request),
            body(kRedactedToken, kRedactedKeyId, kRedactedToken, kRedactedKeyId, kRedactedToken));

  const auto refusal = make_guard("block")->screen(blocked);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->body, "Request not forwarded: it contains secrets (github-token, aws-access-key-id)");
}

}  // namespace
}  // namespace quorvane::guard

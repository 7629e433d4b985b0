// The guard on the forward path: redaction and refusal, streamed and not; requests
// without a guard are forwarded untouched.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "server/chat_handler.hpp"
#include "server/router.hpp"
#include "server_test_support.hpp"

namespace quorvane::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ChatFixture;
using testing::run;
using testing::ScriptedAnswer;

constexpr std::string_view kKeyId = "AKIAIOSFODNN7EXAMPLE";

struct GuardFixture : ChatFixture {
  void use_guard(std::string mode) {
    state->config.guard.secrets = std::move(mode);
    auto guard = guard::Guard::create(state->config.guard);
    ASSERT_TRUE(guard) << guard.error().debug();
    state->guard = *guard;
  }

  http::Response route(std::string target, std::string body, http::Headers headers) {
    http::Request request;
    request.method = "POST";
    request.path = request.target = std::move(target);
    request.headers = std::move(headers);
    request.body = std::move(body);
    return run(Router(state).handle(std::move(request)));
  }

  std::string sent_body() const {
    auto sent = upstream->requests();
    return sent.size() == 1 ? sent[0].body : "<" + std::to_string(sent.size()) + " requests>";
  }
};

// Secrets in a system text, in text parts of a user message, and one spelled with a
// JSON escape (\u0067 is "g"): scanning sees the decoded text.
std::string request_with_secrets(bool stream) {
  return std::string(R"({"model":"m","messages":[)") +
         R"({"role":"system","content":"deploy key )" + std::string(kKeyId) + R"("},)" +
         R"({"role":"user","content":[{"type":"text","text":"explain the architecture of this module"},)" +
         R"({"type":"image_url","image_url":{"url":"https://x.test/a.png"}},)" +
         R"({"type":"text","text":"token=\u0067hp_xEEsAoCaA2QTqpOoast0vQj8VMtbYo9Mqb5j and )" +
         std::string(kKeyId) + R"("}]}])" + (stream ? R"(,"stream":true})" : "}");
}

TEST_F(GuardFixture, RedactModeForwardsRedactedTextsAndLogsOnlyRuleIds) {
  use_guard("redact");
  log::Capture capture("info");
  upstream->push(ScriptedAnswer{std::nullopt, 200, {}, {"{}"}});
  const auto response = post(request_with_secrets(false));
  EXPECT_EQ(response.status, 200);
  // The pipeline has joined the user's text parts by then (the image part stays); the
  // guard sees what is sent.
  EXPECT_EQ(sent_body(),
            R"({"model":"m","messages":[{"role":"system","content":"deploy key [REDACTED:aws-access-key-id]"},)"
            R"({"role":"user","content":[{"type":"text","text":"explain the architecture of this module\ntoken=[REDACTED:github-token] )"
            R"(and [REDACTED:aws-access-key-id]"},{"type":"image_url","image_url":{"url":"https://x.test/a.png"}}]}]})");
  EXPECT_THAT(capture.lines(),
              ::testing::Contains("INFO quorvane::guard: Redacted 3 secrets (aws-access-key-id, github-token)"));
  for (const auto& line : capture.lines()) {
    EXPECT_THAT(line, Not(HasSubstr("xEEsAo")));
    EXPECT_THAT(line, Not(HasSubstr("IOSFODNN")));
  }
}

TEST_F(GuardFixture, RedactModeAppliesToStreamedRequests) {
  use_guard("redact");
  upstream->push(ScriptedAnswer{std::nullopt, 200, {}, {"data: a\n\n"}});
  const auto response = post(request_with_secrets(true));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(sent_body(),
            R"({"model":"m","messages":[{"role":"system","content":"deploy key [REDACTED:aws-access-key-id]"},)"
            R"({"role":"user","content":[{"type":"text","text":"explain the architecture of this module"},)"
            R"({"type":"image_url","image_url":{"url":"https://x.test/a.png"}},)"
            R"({"type":"text","text":"token=[REDACTED:github-token] and [REDACTED:aws-access-key-id]"}]}],)"
            R"("stream":true})");
}

TEST_F(GuardFixture, BlockModeAnswers403NamingTheRulesAndForwardsNothing) {
  use_guard("block");
  for (const bool stream : {false, true}) {
    log::Capture capture("info");
    const auto response = post(request_with_secrets(stream));
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(std::get<std::string>(response.body),
              "Request not forwarded: it contains secrets (aws-access-key-id, github-token)");
    EXPECT_EQ(http::find_header(response.headers, "content-type"), "text/plain; charset=utf-8");
    EXPECT_THAT(capture.lines(),
                ::testing::Contains("INFO quorvane::guard: Blocked a request with 3 secrets (aws-access-key-id, github-token)"));
  }
  EXPECT_TRUE(upstream->requests().empty());
  EXPECT_EQ(state->request_counter->load(), 2U);
}

TEST_F(GuardFixture, CleanRequestsPassBothModesUnchanged) {
  const std::string body =
      R"({"model":"m","messages":[{"role":"user","content":"explain the architecture of ghp_short and AKIA"}],"stream":true})";
  std::vector<std::string> sent;
  for (const char* mode : {"off", "redact", "block"}) {
    if (std::string_view(mode) != "off") use_guard(mode);
    upstream->push(ScriptedAnswer{std::nullopt, 200, {}, {"data: a\n\n"}});
    EXPECT_EQ(post(body).status, 200) << mode;
  }
  for (const auto& request : upstream->requests()) EXPECT_EQ(request.body, body);
}

// openai mode: an assistant message with a tool call whose arguments hold a token
// (the "g" spelled \\u0067 inside the arguments' own JSON), and kept members of a text
// part and of the request holding the AWS key id.
std::string openai_request(std::string_view token_text, std::string_view key_text) {
  return std::string(R"({"model":"m","messages":[)") +
         R"({"role":"user","content":[{"type":"text","text":"explain the architecture","tag":")" +
         std::string(key_text) + R"("}]},)" +
         R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":)" +
         R"({"name":"run","arguments":"{\"env\":\")" + std::string(token_text) + R"(\",\"n\":1}"}}]},)" +
         R"({"role":"tool","content":"done","tool_call_id":"c1"}],"stream":true,"user":"u-)" + std::string(key_text) +
         R"("})";
}

constexpr std::string_view kBlockedJson =
    R"j({"error":{"message":"Request not forwarded: it contains secrets (github-token)",)j"
    R"j("type":"invalid_request_error","param":null,"code":"secrets_detected"}})j";

TEST_F(GuardFixture, OpenAiModeRedactsToolCallArgumentsAndKeptMembers) {
  state->config.compatibility.mode = "openai";
  use_guard("redact");
  log::Capture capture("info");
  upstream->push(ScriptedAnswer{std::nullopt, 200, {}, {"data: a\n\n"}});
  EXPECT_EQ(post(openai_request(R"(\\u0067hp_xEEsAoCaA2QTqpOoast0vQj8VMtbYo9Mqb5j)", kKeyId)).status, 200);
  EXPECT_EQ(sent_body(), openai_request("[REDACTED:github-token]", "[REDACTED:aws-access-key-id]"));
  EXPECT_THAT(capture.lines(),
              ::testing::Contains("INFO quorvane::guard: Redacted 3 secrets (aws-access-key-id, github-token)"));
}

TEST_F(GuardFixture, OpenAiModeBlockAnswersTheErrorObject) {
  state->config.compatibility.mode = "openai";
  use_guard("block");
  for (const bool stream : {false, true}) {
    std::string body = openai_request("ghp_xEEsAoCaA2QTqpOoast0vQj8VMtbYo9Mqb5j", "clean");
    if (!stream) body.replace(body.find(R"("stream":true)"), 13, R"("stream":false)");
    const auto response = post(body);
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(http::find_header(response.headers, "content-type"), "application/json");
    EXPECT_EQ(std::get<std::string>(response.body), kBlockedJson);
  }
  EXPECT_TRUE(upstream->requests().empty());
  EXPECT_EQ(state->request_counter->load(), 2U);
}

TEST_F(GuardFixture, PassThroughBodiesAreScreenedByMediaType) {
  state->config.compatibility.mode = "openai";
  struct Case {
    std::string content_type, body, sent;
  };
  const std::string token = "ghp_xEEsAoCaA2QTqpOoast0vQj8VMtbYo9Mqb5j";
  const std::vector<Case> cases{
      {"application/json", R"({"input":["a", "\u0067hp_xEEsAoCaA2QTqpOoast0vQj8VMtbYo9Mqb5j"],"model":"e"})",
       R"({"input":["a", "[REDACTED:github-token]"],"model":"e"})"},
      {"text/plain", "key " + token + "\n", "key [REDACTED:github-token]\n"},
      {"multipart/form-data; boundary=b", "--b\r\n\r\n" + token + "\r\n--b--",
       "--b\r\n\r\n" + token + "\r\n--b--"},
  };
  use_guard("redact");
  for (const Case& c : cases) {
    upstream->push(ScriptedAnswer{std::nullopt, 200, {}, {"{}"}});
    EXPECT_EQ(route("/v1/embeddings", c.body, {{"content-type", c.content_type}}).status, 200) << c.content_type;
  }
  const auto sent = upstream->requests();
  ASSERT_EQ(sent.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(sent[i].body, cases[i].sent) << cases[i].content_type;

  use_guard("block");
  const auto blocked = route("/v1/responses", R"({"input":")" + token + R"("})", {{"content-type", "application/json"}});
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(std::get<std::string>(blocked.body), kBlockedJson);
  EXPECT_EQ(upstream->requests().size(), cases.size());
}

TEST_F(GuardFixture, OpenAiModeWithoutAGuardForwardsEveryByte) {
  state->config.compatibility.mode = "openai";
  const std::string chat = openai_request("ghp_xEEsAoCaA2QTqpOoast0vQj8VMtbYo9Mqb5j", kKeyId);
  const std::string embeddings = R"({"input":"\u0067hp_xEEsAoCaA2QTqpOoast0vQj8VMtbYo9Mqb5j" })";
  upstream->push(ScriptedAnswer{std::nullopt, 200, {}, {"data: a\n\n"}});
  upstream->push(ScriptedAnswer{std::nullopt, 200, {}, {"{}"}});
  EXPECT_EQ(post(chat).status, 200);
  EXPECT_EQ(route("/v1/embeddings", embeddings, {{"content-type", "application/json"}}).status, 200);
  const auto sent = upstream->requests();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].body, chat);
  EXPECT_EQ(sent[1].body, embeddings);
}

}  // namespace
}  // namespace quorvane::server

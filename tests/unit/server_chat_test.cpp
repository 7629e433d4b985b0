/*
 * Exercises chat completion requests with the fixture's configuration largely as it stands,
 * covering refusal, local answer, forwarding, streaming and upstream failure. A test first queues
 * ScriptedAnswer items on the scripted upstream, then calls post, then inspects the response. What
 * reached the upstream is read back through upstream->requests(), and counted() shows whether the
 * request was tallied. Answers are used up in the order they were pushed, so they must be queued
 * before the post that needs them. Tests for locally settled requests push nothing and expect the
 * request list to stay empty.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "server/chat_handler.hpp"
#include "server_test_support.hpp"

namespace quorvane::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ChatFixture;
using testing::drain;
using testing::header;
using testing::ScriptedAnswer;

TEST_F(ChatFixture, RefusedBodiesAreAnsweredAsPlainTextAndNotCounted) {
  struct Case {
    http::Headers headers;
    std::string body;
    int status;
    std::string text;
  };
  // The first case passes an explicitly empty header list, so the content type is judged before
  // the body, which would otherwise be acceptable. The other texts are only prefixes, because the
  // parser may add detail after them.
  const std::vector<Case> cases{
      {{}, R"({"model":"m","messages":[]})", 415, "Expected request with `Content-Type: application/json`"},
      {{{"content-type", "application/json"}}, "{", 400, "Failed to parse the request body as JSON: "},
      {{{"content-type", "application/json"}}, R"({"messages":[]})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `model`"},
  };
  for (const auto& c : cases) {
    auto response = post(c.body, c.headers);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(header(response, "content-type"), "text/plain; charset=utf-8");
    EXPECT_THAT(std::get<std::string>(response.body), StartsWith(c.text));
  }
  // A refused body neither raises the counter nor reaches the upstream, unlike an upstream
  // failure, which is counted.
  EXPECT_EQ(counted(), 0U);
  EXPECT_TRUE(upstream->requests().empty());
}

TEST_F(ChatFixture, LocalRouteAnswersWithoutUpstream) {
  // The capture has to exist before post, or the handler's lines would be written before anything
  // records them.
  log::Capture capture("info");
  auto response = post(R"({"model":"client-model","messages":[{"role":"user","content":"List the files in src"}]})");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(header(response, "content-type"), "application/json");
  // header() reports a missing header as "<absent>"; a local answer has no upstream request id to
  // pass on.
  EXPECT_EQ(header(response, "x-quorvane-request-id"), "<absent>");
  const auto& body = std::get<std::string>(response.body);
  // The body is matched in two pieces, up to "created": and from the comma after its value,
  // because that value is left open. The total must be the sum of the two counts: 5 + 10 = 15.
  EXPECT_THAT(body, StartsWith(R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Task handled locally by QUORVANE.","role":"assistant"}}],"created":)"));
  EXPECT_THAT(body, HasSubstr(R"(,"id":"quorvane-local","model":"qwen2-vl-7b-instruct-q4_k_m","object":"chat.completion","usage":{"completion_tokens":5,"prompt_tokens":10,"total_tokens":15}})"));
  EXPECT_TRUE(upstream->requests().empty());
  EXPECT_EQ(counted(), 1U);
  auto lines = capture.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "INFO quorvane::server: Chat completion request: model=client-model, messages=1, stream=false"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO quorvane::server: Intent: SHELL, Route: local_only, Local: true"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO quorvane::server: Pre-executing 1 local commands"), lines.end());
}

TEST_F(ChatFixture, ForwardedRouteSendsCompressedMessagesAndPassesTheAnswerThrough) {
  // The trailing slash is deliberate: the endpoint path is appended as it is, which gives the
  // double slash in the URL expected below.
  state->config.server.upstream_url = "http://upstream.test/v1/";
  upstream->push(ScriptedAnswer{std::nullopt, 429, {{"x-request-id", "req-7"}, {"content-type", "text/plain"}}, {"slow ", "down"}});
  std::string long_text;
  // The doubled backslash puts the two characters \n into the JSON text, so the parser sees 25
  // lines, numbered 0 to 24.
  for (int i = 0; i < 25; ++i) long_text += "explain line " + std::to_string(i) + "\\n";
  auto response = post(R"({"model":"client-model","messages":[{"role":"system","content":"s"},{"role":"user","content":")" +
                           long_text + R"("}],"temperature":0.7,"tools":[],"extra":1})",
                       {{"content-type", "application/json"}, {"authorization", "Bearer abc\tdef"}});
  EXPECT_EQ(response.status, 429);
  EXPECT_EQ(std::get<std::string>(response.body), "slow down");
  // The upstream said text/plain, yet the client gets application/json; status and body pass
  // unchanged, with the two chunks joined. The upstream's x-request-id comes back as
  // x-quorvane-request-id.
  EXPECT_EQ(header(response, "content-type"), "application/json");
  EXPECT_EQ(header(response, "x-quorvane-request-id"), "req-7");
  auto sent = upstream->requests();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].url, "http://upstream.test/v1//chat/completions");
  // Only authorization is in the forwarded list, and a tab inside its value does not disqualify
  // it.
  EXPECT_THAT(sent[0].headers, ElementsAre(client::Header{"authorization", "Bearer abc\tdef"}));
  EXPECT_THAT(sent[0].body, StartsWith(R"({"model":"client-model","messages":[{"role":"system","content":"s"},{"role":"user","content":"[Output truncated: 25 lines -> showing first 20]\nexplain line 0\n)"));
  EXPECT_THAT(sent[0].body, HasSubstr(R"(explain line 19\n"}],"temperature":0.7,"tools":[]})"));
}

// A non-ASCII authorization value is left out, but the request itself still goes to the upstream.
TEST_F(ChatFixture, UnreadableAuthorizationIsNotForwarded) {
  upstream->push(ScriptedAnswer{std::nullopt, 200, {}, {"{}"}});
  post(R"({"model":"m","messages":[{"role":"user","content":"explain"}]})",
       {{"content-type", "application/json"}, {"authorization", "Bearer \xC3\xA9"}});
  auto sent = upstream->requests();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_TRUE(sent[0].headers.empty());
}

TEST_F(ChatFixture, UpstreamFailuresBecome502) {
  upstream->push(ScriptedAnswer{HttpError{HttpError::Kind::Connect, "connection refused"}, 0, {}, {}});
  // This answer starts well and breaks in mid-body. The received "par" is discarded, and the
  // message says "read" rather than "call", which tells the two failures apart.
  upstream->push(ScriptedAnswer{std::nullopt, 200, {}, {"par", std::unexpected(HttpError{HttpError::Kind::Body, "cut"})}});
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"explain"}]})";
  auto first = post(body);
  EXPECT_EQ(first.status, 502);
  EXPECT_EQ(std::get<std::string>(first.body),
            R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: connection refused"}})");
  auto second = post(body);
  EXPECT_EQ(second.status, 502);
  EXPECT_EQ(std::get<std::string>(second.body),
            R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to read upstream response: cut"}})");
  EXPECT_EQ(counted(), 2U);
}

TEST_F(ChatFixture, StreamingPassesStatusAndChunksThroughUnchanged) {
  upstream->push(ScriptedAnswer{std::nullopt, 401, {{"x-request-id", "r"}}, {"data: a\n\n", "data: b\n\n"}});
  auto response = post(R"({"model":"m","messages":[{"role":"user","content":"ls -la"}],"stream":true,"extra":1})",
                       {{"content-type", "application/json"}, {"authorization", "k"}});
  EXPECT_EQ(response.status, 401);
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : response.headers) headers.emplace_back(h.name, h.value);
  // ElementsAre fixes both the order and the full list: the upstream's x-request-id is not
  // returned on a stream here.
  EXPECT_THAT(headers, ElementsAre(std::pair<std::string, std::string>{"content-type", "text/event-stream"},
                                   std::pair<std::string, std::string>{"cache-control", "no-cache"},
                                   std::pair<std::string, std::string>{"x-accel-buffering", "no"}));
  // Starting from Data means the End check below can pass only if drain has updated the variable.
  // drain puts "|" after each chunk, so chunk boundaries are visible in the result.
  http::Chunk::Kind last = http::Chunk::Kind::Data;
  EXPECT_EQ(drain(response, &last), "data: a\n\n|data: b\n\n|");
  EXPECT_EQ(last, http::Chunk::Kind::End);
  auto sent = upstream->requests();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].body, R"({"model":"m","messages":[{"role":"user","content":"ls -la"}],"stream":true})");
  EXPECT_EQ(counted(), 1U);
}

// By the time the timeout arrives, the status and first chunk are already on their way, so no 502
// is possible. The stream ends with Abort instead of End, which lets the receiver tell a cut
// stream from a finished one.
TEST_F(ChatFixture, BrokenStreamAbortsTheResponse) {
  upstream->push(ScriptedAnswer{std::nullopt, 200, {}, {"data: a\n\n", std::unexpected(HttpError{HttpError::Kind::Timeout, "timed out"})}});
  auto response = post(R"({"model":"m","messages":[],"stream":true})");
  http::Chunk::Kind last = http::Chunk::Kind::Data;
  EXPECT_EQ(drain(response, &last), "data: a\n\n|");
  EXPECT_EQ(last, http::Chunk::Kind::Abort);
}

// The connection fails before any chunk exists, so a streaming request can still get a plain 502.
// std::get would throw if the body were a stream instead of a string.
TEST_F(ChatFixture, StreamingToUnreachableUpstreamIs502) {
  upstream->push(ScriptedAnswer{HttpError{HttpError::Kind::Connect, "refused"}, 0, {}, {}});
  auto response = post(R"({"model":"m","messages":[],"stream":true})");
  EXPECT_EQ(response.status, 502);
  EXPECT_THAT(std::get<std::string>(response.body), HasSubstr(R"("code":"UPSTREAM_ERROR")"));
}

}  // namespace
}  // namespace quorvane::server

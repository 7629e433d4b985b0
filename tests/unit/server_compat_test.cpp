// compatibility.mode: openai — refusals, headers both ways, and the /v1/ pass-through.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "server/compatibility.hpp"
#include "server/passthrough.hpp"
#include "server/router.hpp"
#include "server_test_support.hpp"

namespace quorvane::server {
namespace {

using ::testing::ElementsAre;
using testing::drain;
using testing::header;
using testing::run;
using testing::ScriptedAnswer;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Turns headers into plain string pairs in their original order, so one comparison covers names,
// values, order and unexpected extras.
Pairs pairs(const http::Headers& headers) {
  Pairs out;
  for (const auto& h : headers) out.emplace_back(h.name, h.value);
  return out;
}

// Fixture for the tests that run with compatibility mode "openai". Requests enter either through
// the inherited post, for chat bodies, or through route, which also covers path dispatch.
struct OpenAiMode : testing::ChatFixture {
  void SetUp() override {
    // The base set-up runs first, so the mode is changed on the state it leaves behind.
    ChatFixture::SetUp();
    state->config.compatibility.mode = "openai";
  }

  // Sends a request through the whole router and runs it to completion. A new Router is built from
  // the shared state on each call, so a test can change the configuration between two calls.
  http::Response route(std::string method, std::string target, std::string body, http::Headers headers) {
    http::Request request;
    request.method = std::move(method);
    request.target = target;
    // The path is the target without its query: "/v1/embeddings?x=1" gives "/v1/embeddings".
    // Without a '?', find returns npos and substr keeps the whole target. The target is copied
    // above rather than moved because it is still read here.
    request.path = target.substr(0, target.find('?'));
    request.headers = std::move(headers);
    request.body = std::move(body);
    Router router(state);
    return run(router.handle(std::move(request)));
  }
};

// An entry ending in '*' matches any name that starts with the text before the star.
// "x-ratelimit-*" therefore accepts "x-ratelimit-" with nothing after it, but not "x-ratelimit",
// which is one character short. An entry without a star must match the full name, so
// "openai-project" does not cover "openai-project-id". A lone "*" has an empty prefix and accepts
// everything, while an empty list accepts nothing.
TEST(HeaderListed, NamesMatchWithoutCaseAndStarEntriesArePrefixes) {
  const std::vector<std::string> entries{"openai-project", "x-ratelimit-*"};
  EXPECT_TRUE(header_listed(entries, "OpenAI-Project"));
  EXPECT_TRUE(header_listed(entries, "X-RateLimit-Remaining-Tokens"));
  EXPECT_TRUE(header_listed(entries, "x-ratelimit-"));
  EXPECT_FALSE(header_listed(entries, "x-ratelimit"));
  EXPECT_FALSE(header_listed(entries, "openai-project-id"));
  EXPECT_TRUE(header_listed({"*"}, "anything"));
  EXPECT_FALSE(header_listed({}, "anything"));
}

TEST_F(OpenAiMode, RefusalsAreOpenAiErrorObjectsWithTheSameMessage) {
  struct Case {
    http::Headers headers;
    std::string body;
    int status;
    std::string answer;
  };
  const http::Headers json{{"content-type", "application/json"}};
  // Whole bodies are compared, including the parser's position. {"messages":[]} is 15 characters
  // long, so the missing field is noticed at its closing brace, column 15. In the last case the
  // lone byte 0xFF, which is not valid UTF-8, stands at column 36, and the error is reported at
  // the closing quote, column 37. It counts as a parse failure (400), not as a wrong shape (422).
  const std::vector<Case> cases{
      {{}, "{}", 415,
       R"({"error":{"message":"Expected request with `Content-Type: application/json`","type":"invalid_request_error","param":null,"code":"unsupported_media_type"}})"},
      {json, "{", 400,
       R"({"error":{"message":"Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1","type":"invalid_request_error","param":null,"code":"invalid_json"}})"},
      {json, R"({"messages":[]})", 422,
       R"({"error":{"message":"Failed to deserialize the JSON body into the target type: missing field `model` at line 1 column 15","type":"invalid_request_error","param":null,"code":"invalid_request_body"}})"},
      {json, "{\"model\":\"m\",\"messages\":[],\"user\":\"\xff\"}", 400,
       R"({"error":{"message":"Failed to parse the request body as JSON: user: invalid unicode code point at line 1 column 37","type":"invalid_request_error","param":null,"code":"invalid_json"}})"},
  };
  for (const auto& c : cases) {
    auto response = post(c.body, c.headers);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(header(response, "content-type"), "application/json");
    EXPECT_EQ(std::get<std::string>(response.body), c.answer);
  }
  // Setting body_over_limit stands for a body that was too long to buffer, so the test needs no
  // large text. The request is built by hand and given to the handler directly because post takes
  // only a body and headers.
  http::Request big;
  big.method = "POST";
  big.path = big.target = "/v1/chat/completions";
  big.headers = json;
  big.body_over_limit = true;
  auto too_large = run(chat_completions_handler(state, std::move(big)));
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(std::get<std::string>(too_large.body),
            R"({"error":{"message":"Failed to buffer the request body: length limit exceeded","type":"invalid_request_error","param":null,"code":"request_too_large"}})");
  EXPECT_EQ(counted(), 0U);
}

// Nothing in this conversation is long enough to be shortened, so the body must arrive byte for
// byte, with the developer role, null content, the tool call and the unknown member "x" intact.
TEST_F(OpenAiMode, WholeAnswerPathForwardsEveryMemberAndListedHeadersBothWays) {
  upstream->push(ScriptedAnswer{std::nullopt,
                                429,
                                {{"content-type", "text/plain"},
                                 {"x-request-id", "req-1"},
                                 {"retry-after", "2"},
                                 {"set-cookie", "a=b"},
                                 {"x-ratelimit-remaining-requests", "0"},
                                 {"connection", "close"}},
                                {"slow down"}});
  const std::string body =
      R"({"model":"m","messages":[{"role":"developer","content":"be brief"},{"role":"user","content":"explain this","x":1},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c"}]},{"role":"tool","tool_call_id":"c","content":"4"}],)"
      R"("max_completion_tokens":9,"response_format":{"type":"json_object"}})";
  auto response = post(body, {{"content-type", "application/json"},
                              {"authorization", "Bearer k"},
                              {"OpenAI-Organization", "org-1"},
                              {"openai-beta", "assistants=v2"},
                              {"x-stainless-os", "Linux"},
                              {"host", "proxy"},
                              {"content-length", "10"}});
  EXPECT_EQ(response.status, 429);
  EXPECT_EQ(std::get<std::string>(response.body), "slow down");
  // The upstream's text/plain is replaced, and set-cookie and connection are dropped. The listed
  // headers keep the upstream's order, and x-request-id appears twice: under its own name and, at
  // the end, as x-quorvane-request-id.
  EXPECT_EQ(pairs(response.headers), (Pairs{{"content-type", "application/json"},
                                            {"x-request-id", "req-1"},
                                            {"retry-after", "2"},
                                            {"x-ratelimit-remaining-requests", "0"},
                                            {"x-quorvane-request-id", "req-1"}}));
  const auto sent = upstream->requests();
  ASSERT_EQ(sent.size(), 1U);
  // Names keep the spelling the client used, as "OpenAI-Organization" shows. host, content-length
  // and x-stainless-os are not passed on, and content-type is absent from this list because the
  // client request holds it in a field of its own.
  EXPECT_THAT(sent[0].headers, ElementsAre(client::Header{"authorization", "Bearer k"},
                                           client::Header{"OpenAI-Organization", "org-1"},
                                           client::Header{"openai-beta", "assistants=v2"}));
  EXPECT_EQ(sent[0].body, body);
}

// An agent's step: the tool schema keeps its property order and every message the
// pipeline left alone goes out as sent; the long user message it shortened goes out anew.
TEST_F(OpenAiMode, ForwardedBodyKeepsWhatThePipelineDidNotChange) {
  upstream->push(ScriptedAnswer{std::nullopt, 200, {{"content-type", "application/json"}}, {"{}"}});
  // With the opening words this makes 31 lines, enough for the pipeline to shorten the message.
  // The doubled backslash keeps the line breaks as JSON escapes, so the string can be searched for
  // in the raw forwarded body.
  std::string listing = "explain this";
  for (int i = 0; i < 30; ++i) listing += "\\nsrc/file_" + std::to_string(i) + ".c";
  // The schema is chosen so that a parse and rewrite would show: sorting the keys would move
  // new_string before old_string, and a number formatter might turn 1.0 into 1.
  const std::string tools =
      R"([{"type":"function","function":{"name":"edit","description":"Edit","parameters":{"type":"object","properties":)"
      R"({"file_path":{"type":"string"},"old_string":{"type":"string"},"new_string":{"type":"string"},)"
      R"("replace_all":{"type":"boolean","minimum":1.0}}}}},{"type":"function","function":{"name":"now"}}])";
  const std::string system = R"({"role":"system","content":"caf\u00e9 \/ agent"})";
  const std::string call =
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"now","arguments":"{}"}}]})";
  // tool_call_id stands before role on purpose, so that a rewrite with a fixed member order would
  // be noticed.
  const std::string result = R"({"tool_call_id":"c","role":"tool","content":"12:00"})";
  const std::string body = R"({"model":"m","messages":[)" + system + R"(,{"role":"user","content":")" + listing +
                           R"("},)" + call + "," + result + R"(],"tools":)" + tools + R"(,"tool_choice":"auto"})";
  auto response = post(body);
  ASSERT_EQ(response.status, 200);
  const auto sent = upstream->requests();
  ASSERT_EQ(sent.size(), 1U);
  const std::string& forwarded = sent[0].body;
  // The head runs up to the opening quote of the user message's content, and the tail below starts
  // at the comma after that message. Together they pin everything except the shortened text, whose
  // exact wording is left open.
  const std::string head = R"({"model":"m","messages":[)" + system + R"(,{"role":"user","content":")";
  EXPECT_EQ(forwarded.substr(0, head.size()), head);
  EXPECT_EQ(forwarded.find(listing), std::string::npos) << "not shortened: " << forwarded;
  const std::string tail = "," + call + "," + result + R"(],"tools":)" + tools + R"(,"tool_choice":"auto"})";
  // Without this check a shorter body would make the unsigned subtraction below wrap around, and
  // substr would throw instead of giving a readable failure.
  ASSERT_GE(forwarded.size(), tail.size());
  EXPECT_EQ(forwarded.substr(forwarded.size() - tail.size()), tail);
}

// A stream starts with its three fixed headers, then come the listed upstream headers, then the
// request id under its second name. The whole request body, stream_options included, goes out
// unchanged.
TEST_F(OpenAiMode, StreamedPathReturnsListedHeadersAndTheRequestId) {
  upstream->push(ScriptedAnswer{std::nullopt, 200, {{"x-request-id", "r"}, {"openai-processing-ms", "5"}}, {"data: a\n\n"}});
  auto response = post(R"({"model":"m","messages":[],"stream":true,"stream_options":{"include_usage":true}})");
  EXPECT_EQ(pairs(response.headers), (Pairs{{"content-type", "text/event-stream"},
                                            {"cache-control", "no-cache"},
                                            {"x-accel-buffering", "no"},
                                            {"x-request-id", "r"},
                                            {"openai-processing-ms", "5"},
                                            {"x-quorvane-request-id", "r"}}));
  EXPECT_EQ(drain(response), "data: a\n\n|");
  EXPECT_EQ(upstream->requests().at(0).body,
            R"({"model":"m","messages":[],"stream":true,"stream_options":{"include_usage":true}})");
}

TEST_F(OpenAiMode, OtherV1PathsPassThroughWithMethodQueryBodyAndHeaders) {
  upstream->push(ScriptedAnswer{std::nullopt,
                                201,
                                {{"content-type", "application/json"},
                                 {"x-request-id", "e"},
                                 {"transfer-encoding", "chunked"},
                                 {"content-length", "7"}},
                                {"{\"data\"", ":[]}"}});
  // Queued for the second request, GET /v1/files; an answer with no headers and no chunks must
  // still come back as a 200.
  upstream->push(ScriptedAnswer{std::nullopt, 200, {}, {}});
  auto response = route("POST", "/v1/embeddings?x=1", R"({"input":"hi"})",
                        {{"content-type", "application/json"},
                         {"accept", "application/json"},
                         {"authorization", "Bearer k"},
                         {"openai-project", "p"},
                         {"x-other", "no"}});
  EXPECT_EQ(response.status, 201);
  // The separators show that the two upstream chunks stay separate instead of being joined into
  // one body.
  EXPECT_EQ(drain(response), "{\"data\"|:[]}|");
  const Pairs headers = pairs(response.headers);
  // Only the first two headers are compared, because the router's own, such as
  // access-control-allow-origin, come after them.
  EXPECT_EQ(Pairs(headers.begin(), headers.begin() + 2),
            (Pairs{{"content-type", "application/json"}, {"x-request-id", "e"}}));
  EXPECT_EQ(header(response, "access-control-allow-origin"), "*");

  auto files = route("GET", "/v1/files", "", {});
  EXPECT_EQ(files.status, 200);
  const auto sent = upstream->requests();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].method, "POST");
  // The part after "/v1", query included, is appended to the upstream's base URL.
  EXPECT_EQ(sent[0].url, "http://upstream.test/v1/embeddings?x=1");
  EXPECT_EQ(sent[0].body, R"({"input":"hi"})");
  EXPECT_EQ(sent[0].content_type, "application/json");
  // accept comes last although the client sent it before authorization, so it is added after the
  // listed headers. x-other is not listed and is dropped.
  EXPECT_THAT(sent[0].headers, ElementsAre(client::Header{"authorization", "Bearer k"},
                                           client::Header{"openai-project", "p"},
                                           client::Header{"accept", "application/json"}));
  EXPECT_EQ(sent[1].method, "GET");
  EXPECT_EQ(sent[1].url, "http://upstream.test/v1/files");
  EXPECT_EQ(sent[1].content_type, "");
  // Passed-through requests leave the counter alone; a chat request that gets past the body checks
  // raises it.
  EXPECT_EQ(counted(), 0U);
}

// The argument is what follows "/v1", query included. The verdict depends on how the path may be
// read further on, after decoding and slash clean-up, and not only on its literal spelling.
// Otherwise a variant spelling of the chat endpoint could be forwarded without passing through the
// chat handler.
TEST(ForwardedPath, RefusesWhatAnUpstreamWouldResolveDifferently) {
  constexpr auto kForward = PathVerdict::Forward;
  constexpr auto kDot = PathVerdict::DotSegment;
  constexpr auto kChat = PathVerdict::ChatEndpoint;
  // A segment counts as a dot segment only if it is exactly "." or ".." after one round of
  // percent-decoding, with backslashes read as slashes: "/..%5cx" is refused, but "a..b", "..."
  // and ".env" pass. "%252e" decodes once to "%2e" and passes, as do broken escapes such as "%zz".
  // Text after '?' is ignored, while a '#' in the path also gives DotSegment. For the chat
  // endpoint, case, repeated or trailing slashes and a ";v=1" suffix make no difference, but
  // "/chat/completions2" is another path.
  const std::vector<std::pair<std::string_view, PathVerdict>> cases{
      {"/files", kForward},          {"/files/a..b", kForward},       {"/files/...", kForward},
      {"/files/.env", kForward},     {"/files/%2e%2e.x", kForward},   {"/files?p=../x", kForward},
      {"/files?p=a#b", kForward},    {"/files/x%2Fy", kForward},      {"/files/%2", kForward},
      {"/files/%zz", kForward},      {"", kForward},                  {"/chat", kForward},
      {"/chat/completions2", kForward}, {"/x/chat/completions", kForward}, {"/%252e%252e/x", kForward},
      {"/..", kDot},                 {"/.", kDot},                    {"/files/..", kDot},
      {"/files/../x", kDot},         {"/./x", kDot},                  {"/%2e%2e/x", kDot},
      {"/%2E%2e/x", kDot},           {"/.%2E/x", kDot},               {"/%2e/x", kDot},
      {"/..%2fx", kDot},             {"/..%2Fx", kDot},               {"/..%5cx", kDot},
      {"/..%5Cx", kDot},             {"/..\\x", kDot},                {"\\..\\x", kDot},
      {"/x%2f..%2fy", kDot},         {"/files#frag", kDot},           {"/../v1/chat/completions", kDot},
      {"/chat/completions/", kChat}, {"//chat/completions", kChat},   {"/chat//completions", kChat},
      {"/Chat/Completions", kChat},  {"/chat/completions;v=1", kChat}, {"/%63hat/completions", kChat},
      {"/chat%2Fcompletions", kChat}, {"/chat\\completions", kChat},  {"/chat%5ccompletions?x=1", kChat},
  };
  for (const auto& [rest, verdict] : cases) EXPECT_EQ(check_forwarded_path(rest), verdict) << rest;
}

// The empty request list shows that /v1/models is answered locally. "/v1" without a following
// slash is not part of the pass-through, and neither is another version prefix.
TEST_F(OpenAiMode, ModelsStaysLocalAndOtherPathsStay404) {
  EXPECT_EQ(route("GET", "/v1/models", "", {}).status, 200);
  EXPECT_EQ(route("GET", "/v2/models", "", {}).status, 404);
  EXPECT_EQ(route("GET", "/v1", "", {}).status, 404);
  EXPECT_TRUE(upstream->requests().empty());
  // Changing the mode on the shared state is enough, since route builds its Router afresh. Outside
  // "openai" mode the same kind of path is simply unknown.
  state->config.compatibility.mode = "strict";
  EXPECT_EQ(route("POST", "/v1/embeddings", "{}", {}).status, 404);
  EXPECT_TRUE(upstream->requests().empty());
}

TEST_F(OpenAiMode, PassThroughFailuresAreUpstreamErrors) {
  upstream->push(ScriptedAnswer{HttpError{HttpError::Kind::Connect, "refused"}, 0, {}, {}});
  auto refused = route("POST", "/v1/responses", "{}", {{"content-type", "application/json"}});
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(std::get<std::string>(refused.body),
            R"({"error":{"message":"Upstream error: Failed to call upstream: refused","type":"upstream_error",)"
            R"("param":null,"code":null}})");
  http::Request big;
  big.method = "POST";
  big.path = big.target = "/v1/files";
  big.body_over_limit = true;
  log::Capture capture("warn");
  // The temporary Router lives until the end of the full expression, so it outlasts the run that
  // drives its handler.
  auto too_large = run(Router(state).handle(std::move(big)));
  EXPECT_EQ(too_large.status, 413);
  EXPECT_THAT(capture.lines(), ElementsAre(R"(WARN quorvane::server: Refused request: status=413, reason="Failed to buffer the request body: length limit exceeded")"));
  // The single request is the refused connection from the start of the test; the oversized one
  // never got as far as the upstream.
  EXPECT_EQ(upstream->requests().size(), 1U);
}

TEST_F(OpenAiMode, EveryRefusedChatBodyGetsOneWarnLine) {
  struct Case {
    http::Headers headers;
    std::string body;
    std::string line;
  };
  const http::Headers json{{"content-type", "application/json"}};
  const std::vector<Case> cases{
      {{}, "{}", R"(WARN quorvane::server: Refused request: status=415, reason="Expected request with `Content-Type: application/json`")"},
      {json, "{", R"(WARN quorvane::server: Refused request: status=400, reason="Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1")"},
      {json, R"({"messages":[]})", R"(WARN quorvane::server: Refused request: status=422, reason="Failed to deserialize the JSON body into the target type: missing field `model` at line 1 column 15")"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps earlier lines out, so ElementsAre with one element means
    // exactly one line. The "warn" level keeps the informational lines of the handler out of the
    // count.
    log::Capture capture("warn");
    post(c.body, c.headers);
    EXPECT_THAT(capture.lines(), ElementsAre(c.line));
  }
  log::Capture capture("warn");
  http::Request big;
  big.method = "POST";
  big.path = big.target = "/v1/chat/completions";
  big.headers = json;
  big.body_over_limit = true;
  run(chat_completions_handler(state, std::move(big)));
  EXPECT_THAT(capture.lines(), ElementsAre(R"(WARN quorvane::server: Refused request: status=413, reason="Failed to buffer the request body: length limit exceeded")"));

  // The same broken body is refused silently in "strict" mode. A separate capture is used because
  // the first one already holds the 413 line.
  state->config.compatibility.mode = "strict";
  log::Capture quiet("warn");
  post("{", json);
  EXPECT_TRUE(quiet.lines().empty());
}

// The reason is 250 characters but 500 bytes. Cutting at 200 characters keeps 400 bytes and never
// splits a two-byte sequence; a cut at 200 bytes would leave only 100 characters. The final
// newline lies beyond the cut and so does not appear.
TEST(LogRefusal, ReasonIsCutAtTwoHundredCharactersNotBytes) {
  config::CompatibilityConfig openai;
  openai.mode = "openai";
  std::string reason;
  for (int i = 0; i < 250; ++i) reason += "\xC3\xA9";  // "é", two bytes each
  log::Capture capture("warn");
  log_refusal(openai, BodyRefusal{422, reason + "\n"});
  std::string expected = "WARN quorvane::server: Refused request: status=422, reason=\"";
  for (int i = 0; i < 200; ++i) expected += "\xC3\xA9";
  EXPECT_THAT(capture.lines(), ElementsAre(expected + "\""));
  capture.clear();
  log_refusal(openai, BodyRefusal{400, "a\nb\x1b"});
  EXPECT_THAT(capture.lines(), ElementsAre(R"(WARN quorvane::server: Refused request: status=400, reason="a\nb\u{1b}")"));
}

TEST_F(OpenAiMode, UpstreamFailuresAreOpenAiErrorObjectsOfTypeUpstreamError) {
  // One failure is queued for each pass of the loop, first without and then with streaming. Both
  // must give the same error object, since the connection fails before a stream has begun.
  upstream->push(ScriptedAnswer{HttpError{HttpError::Kind::Connect, "refused"}, 0, {}, {}});
  upstream->push(ScriptedAnswer{HttpError{HttpError::Kind::Connect, "refused"}, 0, {}, {}});
  for (const bool stream : {false, true}) {
    auto response = post(std::string(R"({"model":"m","messages":[{"role":"user","content":"explain"}],"stream":)") +
                         (stream ? "true}" : "false}"));
    EXPECT_EQ(response.status, 502);
    EXPECT_EQ(header(response, "content-type"), "application/json");
    EXPECT_EQ(std::get<std::string>(response.body),
              R"({"error":{"message":"Upstream error: Failed to call upstream: refused","type":"upstream_error",)"
              R"("param":null,"code":null}})");
  }
}

}  // namespace
}  // namespace quorvane::server

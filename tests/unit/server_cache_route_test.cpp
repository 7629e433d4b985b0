// The response cache on the chat path, over a scripted upstream and a real SQLite file:
// what is stored, for whom, for how long, and what a hit sends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "cache/sqlite_backend.hpp"
#include "guard/guard.hpp"
#include "log/log.hpp"
#include "server/cache_route.hpp"
#include "server_test_support.hpp"

namespace quorvane::server::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using SysClock = std::chrono::system_clock;

// An agent step: a tool result under the same latest user message, tools declared (one
// without parameters), "content": null beside tool_calls.
constexpr std::string_view kAgentMessages =
    R"("messages":[{"role":"system","content":"You are a coding agent."},)"
    R"({"role":"user","content":"Fix the bug in parser.cpp"},)"
    R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"parser.cpp\"}"}}]},)"
    R"({"role":"tool","tool_call_id":"call_1","content":"int main() { return 1; }"}],)"
    R"("tools":[{"type":"function","function":{"name":"read_file","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}},)"
    R"({"type":"function","function":{"name":"list_dir"}}])";

std::string agent_request(bool stream, bool usage = true) {
  std::string body = R"({"model":"gpt-4o",)" + std::string(kAgentMessages);
  if (stream) body += usage ? R"(,"stream":true,"stream_options":{"include_usage":true})" : R"(,"stream":true)";
  return body + "}";
}

constexpr std::string_view kWholeAnswer =
    R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_2","type":"function","function":{"name":"list_dir","arguments":"{}"}}]},"finish_reason":"tool_calls"}],"usage":{"completion_tokens":7,"prompt_tokens":50,"total_tokens":57}})";

const std::vector<std::string> kEvents = {
    "data: {\"id\":\"s1\",\"object\":\"chat.completion.chunk\",\"created\":5,\"model\":\"gpt-4o\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"The bug\"},\"finish_reason\":null}]}\n\n",
    "data: {\"id\":\"s1\",\"object\":\"chat.completion.chunk\",\"created\":5,\"model\":\"gpt-4o\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\" is on line 1.\"},\"finish_reason\":null}]}\n\n",
    "data: {\"id\":\"s1\",\"object\":\"chat.completion.chunk\",\"created\":5,\"model\":\"gpt-4o\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n",
    "data: {\"id\":\"s1\",\"object\":\"chat.completion.chunk\",\"created\":5,\"model\":\"gpt-4o\",\"choices\":[],\"usage\":{\"prompt_tokens\":50,\"completion_tokens\":6,\"total_tokens\":56}}\n\n",
    "data: [DONE]\n\n",
};

// The events cut into pieces that do not line up with them, as a network delivers them.
std::vector<std::expected<std::string, HttpError>> misaligned(const std::vector<std::string>& events) {
  std::string all;
  for (const auto& e : events) all += e;
  std::vector<std::expected<std::string, HttpError>> pieces;
  for (std::size_t at = 0; at < all.size(); at += 37) pieces.emplace_back(all.substr(at, 37));
  return pieces;
}

std::string concatenated(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& e : events) out += e;
  return out;
}

// As drain() shows a replayed stream: each event one chunk.
std::string joined(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& e : events) out += e + "|";
  return out;
}

ScriptedAnswer whole(std::string_view body, int status = 200) {
  return ScriptedAnswer{std::nullopt, status, {}, {std::string(body)}};
}
ScriptedAnswer streamed(const std::vector<std::string>& events) {
  return ScriptedAnswer{std::nullopt, 200, {}, misaligned(events)};
}

struct CacheFixture : ChatFixture {
  test::TempDir dir;
  std::shared_ptr<std::atomic<SysClock::rep>> now =
      std::make_shared<std::atomic<SysClock::rep>>(SysClock::now().time_since_epoch().count());
  std::shared_ptr<cache::SqliteBackend> backend;

  void SetUp() override {
    ChatFixture::SetUp();
    state->config.compatibility.mode = "openai";
    use_cache(60min);
  }
  cache::ResponseCache::Clock clock() const {
    return [now = now] { return SysClock::time_point(SysClock::duration(now->load())); };
  }
  void advance(SysClock::duration by) { now->fetch_add(by.count()); }
  void use_cache(std::chrono::milliseconds ttl) {
    cache::SqliteOptions options;
    options.file = dir.path() / "responses.sqlite3";
    options.lookup_deadline = 2s;  // answers, not speed, are checked here
    options.clock = clock();
    backend = std::make_shared<cache::SqliteBackend>(std::move(options));
    auto response_cache = std::make_shared<cache::ResponseCache>();
    response_cache->backend = backend;
    response_cache->ttl = ttl;
    response_cache->clock = clock();
    state->response_cache = response_cache;
  }

  // One request; a streamed answer is read to its end. Stored answers are settled after.
  struct Answer {
    http::Response response;
    std::string body;  // whole body, or the stream's chunks each followed by "|"
    http::Chunk::Kind last = http::Chunk::Kind::End;
  };
  Answer ask(std::string body, http::Headers extra = {}) {
    http::Headers headers{{"content-type", "application/json"}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    Answer answer{post(std::move(body), std::move(headers)), {}, http::Chunk::Kind::End};
    if (auto* text = std::get_if<std::string>(&answer.response.body)) {
      answer.body = *text;
    } else {
      answer.body = drain(answer.response, &answer.last);
    }
    backend->drain();
    return answer;
  }
  std::size_t upstream_calls() const { return upstream->requests().size(); }
};

TEST_F(CacheFixture, WholeAnswerIsStoredAndReplayedByteForByte) {
  upstream->push(whole(kWholeAnswer));
  auto first = ask(agent_request(false));
  EXPECT_EQ(header(first.response, "x-quorvane-cache"), "miss");
  log::Capture capture("info");
  auto second = ask(agent_request(false));
  EXPECT_EQ(upstream_calls(), 1U);
  EXPECT_EQ(second.response.status, 200);
  EXPECT_EQ(second.body, kWholeAnswer);
  EXPECT_EQ(header(second.response, "x-quorvane-cache"), "hit");
  EXPECT_EQ(header(second.response, "content-type"), "application/json");
  EXPECT_THAT(capture.lines(), ::testing::Contains(HasSubstr("Route: cached")));
  EXPECT_THAT(capture.lines(), Not(::testing::Contains(HasSubstr("Intent:"))));
  EXPECT_EQ(counted(), 2U);
}

TEST_F(CacheFixture, TenantsNeverShareAnEntry) {
  const http::Headers tenants[] = {
      {{"authorization", "Bearer sk-team-a"}}, {{"authorization", "Bearer sk-team-b"}}, {}};
  for (const auto& tenant : tenants) {
    upstream->push(whole(R"({"id":"for-)" + (tenant.empty() ? std::string("none") : tenant[0].value) + R"("})"));
  }
  for (int round = 0; round < 2; ++round) {
    for (const auto& tenant : tenants) {
      auto answer = ask(agent_request(false), tenant);
      EXPECT_EQ(answer.body, R"({"id":"for-)" + (tenant.empty() ? std::string("none") : tenant[0].value) + R"("})");
      EXPECT_EQ(header(answer.response, "x-quorvane-cache"), round == 0 ? "miss" : "hit");
    }
  }
  EXPECT_EQ(upstream_calls(), 3U);
}

TEST_F(CacheFixture, FailuresAreNeverStored) {
  struct Case {
    const char* name;
    ScriptedAnswer answer;
  };
  Case cases[] = {
      {"400", whole(R"({"error":{"message":"bad"}})", 400)},
      {"429", whole(R"({"error":{"message":"slow down"}})", 429)},
      {"500", whole(R"({"error":{"message":"oops"}})", 500)},
      {"no answer", ScriptedAnswer{HttpError{HttpError::Kind::Connect, "refused"}, 0, {}, {}}},
      {"a body that breaks", ScriptedAnswer{std::nullopt, 200, {}, {std::string(R"({"id":)"),
                                                                    std::unexpected(HttpError{HttpError::Kind::Body, "reset"})}}},
  };
  std::size_t expected_calls = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream->push(std::move(c.answer));
    upstream->push(whole(R"({"id":"recovered"})"));
    ask(agent_request(false));
    auto after = ask(agent_request(false));
    expected_calls += 2;
    EXPECT_EQ(upstream_calls(), expected_calls) << "the failure was replayed";
    EXPECT_EQ(after.body, R"({"id":"recovered"})");
    // The recovered answer is stored now: the next case asks another upstream.
    state->config.server.upstream_url += "/next";
  }
}

TEST_F(CacheFixture, StreamIsReplayedAsTheRecordedEventsEachWhole) {
  upstream->push(streamed(kEvents));
  auto first = ask(agent_request(true));
  EXPECT_EQ(header(first.response, "x-quorvane-cache"), "miss");
  auto second = ask(agent_request(true));
  EXPECT_EQ(upstream_calls(), 1U);
  EXPECT_EQ(header(second.response, "x-quorvane-cache"), "hit");
  EXPECT_EQ(header(second.response, "content-type"), "text/event-stream");
  EXPECT_EQ(second.body, joined(kEvents));
  EXPECT_EQ(second.last, http::Chunk::Kind::End);
}

TEST_F(CacheFixture, CutOrUnfinishedStreamsAreNotStored) {
  std::vector<std::expected<std::string, HttpError>> cut = misaligned({kEvents[0], kEvents[1]});
  cut.emplace_back(std::unexpected(HttpError{HttpError::Kind::Body, "connection reset"}));
  struct Case {
    const char* name;
    ScriptedAnswer answer;
  };
  Case cases[] = {
      {"cut mid-stream", ScriptedAnswer{std::nullopt, 200, {}, cut}},
      {"ended without [DONE]", streamed({kEvents[0], kEvents[1], kEvents[2]})},
      {"[DONE] then a partial event", ScriptedAnswer{std::nullopt, 200, {}, {kEvents[0] + kEvents[4] + "data: {"}}},
      {"an error status", ScriptedAnswer{std::nullopt, 503, {}, {kEvents[0] + kEvents[4]}}},
  };
  std::size_t calls = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream->push(std::move(c.answer));
    upstream->push(streamed(kEvents));
    ask(agent_request(true));
    auto after = ask(agent_request(true));
    calls += 2;
    EXPECT_EQ(upstream_calls(), calls);
    std::string passed_on = after.body;
    std::erase(passed_on, '|');
    EXPECT_EQ(passed_on, concatenated(kEvents));
    EXPECT_EQ(header(after.response, "x-quorvane-cache"), "miss");
    // The complete stream of this case is stored now: a request of the next case differs.
    state->config.server.upstream_url += "/next";
  }
}

TEST_F(CacheFixture, AClientThatLeavesMidStreamStoresNothing) {
  upstream->push(streamed(kEvents));
  upstream->push(streamed(kEvents));
  {
    auto response = post(agent_request(true), {{"content-type", "application/json"}});
    auto stream = std::get<std::shared_ptr<http::BodyStream>>(response.body);
    run(stream->next());  // one piece read, then the client is gone
  }
  backend->drain();
  ask(agent_request(true));
  EXPECT_EQ(upstream_calls(), 2U);
}

TEST_F(CacheFixture, StoredAnswersConvertToTheOtherDelivery) {
  // A whole answer stored, then asked for as a stream with usage.
  upstream->push(whole(kWholeAnswer));
  ask(agent_request(false));
  auto as_stream = ask(agent_request(true));
  EXPECT_EQ(header(as_stream.response, "x-quorvane-cache"), "hit");
  EXPECT_EQ(header(as_stream.response, "content-type"), "text/event-stream");
  EXPECT_THAT(as_stream.body, HasSubstr(R"("tool_calls":[{"index":0,"id":"call_2","type":"function","function":{"name":"list_dir","arguments":"{}"}}])"));
  EXPECT_THAT(as_stream.body, HasSubstr(R"("choices":[],"usage":{"completion_tokens":7,"prompt_tokens":50,"total_tokens":57}})"));
  EXPECT_TRUE(as_stream.body.ends_with("data: [DONE]\n\n|"));

  // A stream stored under another model, then asked for whole.
  upstream->push(streamed(kEvents));
  auto other_model = [](bool stream) {
    std::string body = agent_request(stream);
    return body.replace(body.find("gpt-4o"), 6, "gpt-4o-mini");
  };
  ask(other_model(true));
  auto as_whole = ask(other_model(false));
  EXPECT_EQ(header(as_whole.response, "x-quorvane-cache"), "hit");
  EXPECT_EQ(as_whole.body,
            R"({"id":"s1","object":"chat.completion","created":5,"model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant","content":"The bug is on line 1."},"finish_reason":"stop"}],"usage":{"completion_tokens":6,"prompt_tokens":50,"total_tokens":56}})");
  EXPECT_EQ(upstream_calls(), 2U);
}

TEST_F(CacheFixture, TheUsageChunkGoesOnlyToClientsThatAskForIt) {
  upstream->push(streamed(kEvents));
  ask(agent_request(true, true));
  auto without = ask(agent_request(true, false));
  EXPECT_EQ(header(without.response, "x-quorvane-cache"), "hit");
  EXPECT_EQ(without.body, joined({kEvents[0], kEvents[1], kEvents[2], kEvents[4]}));
  EXPECT_EQ(upstream_calls(), 1U);
}

TEST_F(CacheFixture, CacheControlDirectives) {
  upstream->push(whole(R"({"id":"first"})"));
  ask(agent_request(false));

  upstream->push(whole(R"({"id":"not kept"})"));
  auto no_store = ask(agent_request(false), {{"cache-control", "no-store"}});
  EXPECT_EQ(no_store.body, R"({"id":"not kept"})");
  EXPECT_EQ(header(no_store.response, "x-quorvane-cache"), "bypass");
  EXPECT_EQ(ask(agent_request(false)).body, R"({"id":"first"})");

  upstream->push(whole(R"({"id":"fresh"})"));
  auto no_cache = ask(agent_request(false), {{"Cache-Control", "max-age=5, No-Cache"}});
  EXPECT_EQ(no_cache.body, R"({"id":"fresh"})");
  EXPECT_EQ(header(no_cache.response, "x-quorvane-cache"), "miss");
  EXPECT_EQ(ask(agent_request(false)).body, R"({"id":"fresh"})") << "no-cache stores the new answer";
  EXPECT_EQ(upstream_calls(), 3U);
}

TEST_F(CacheFixture, MaxAgeAndTimeToLive) {
  use_cache(10min);
  upstream->push(whole(R"({"id":"old"})"));
  ask(agent_request(false));
  advance(90s);
  struct Case {
    const char* cache_control;
    const char* status;
  };
  const Case cases[] = {
      {"max-age=120", "hit"}, {"max-age=90", "hit"}, {"max-age=89", "miss"},
      {"max-age=0", "miss"},  {"max-age=abc", "hit"}, {"max-age=99999999999999999999", "hit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cache_control);
    if (std::string_view(c.status) == "miss") upstream->push(whole(R"({"id":"old"})"));
    // The answer of a miss is stored again: keep its age for the next case.
    auto answer = ask(agent_request(false), {{"cache-control", c.cache_control}});
    EXPECT_EQ(header(answer.response, "x-quorvane-cache"), c.status);
    if (std::string_view(c.status) == "miss") {
      use_cache(10min);  // the same file; its stored time is now
      advance(90s);
    }
  }
  advance(10min);
  upstream->push(whole(R"({"id":"new"})"));
  EXPECT_EQ(ask(agent_request(false)).body, R"({"id":"new"})") << "expired after ttl-minutes";
}

TEST_F(CacheFixture, EnabledFalseMakesEveryRequestABypass) {
  auto disabled = std::make_shared<cache::ResponseCache>();
  state->response_cache = disabled;
  upstream->push(whole(R"({"id":"a"})"));
  upstream->push(whole(R"({"id":"b"})"));
  EXPECT_EQ(header(ask(agent_request(false)).response, "x-quorvane-cache"), "bypass");
  EXPECT_EQ(ask(agent_request(false)).body, R"({"id":"b"})");
  EXPECT_EQ(header(post("{", {{"content-type", "application/json"}}), "x-quorvane-cache"), "bypass");
}

TEST_F(CacheFixture, WithTheCacheOffNothingChanges) {
  // The same request forwarded with the cache off and on: the upstream sees the same
  // bytes (stream_options stays where the client put it), and the client gets the same
  // head apart from the cache header.
  const std::string body = R"({"model":"gpt-4o","stream":true,"stream_options":{"include_usage":true},"user":"u1",)" +
                           std::string(kAgentMessages) + "}";
  const std::shared_ptr<const cache::ResponseCache> on = state->response_cache;
  std::vector<http::Headers> heads;
  for (bool cache_on : {false, true}) {
    state->response_cache = cache_on ? on : nullptr;
    upstream->push(streamed(kEvents));
    auto answer = ask(body);
    std::erase(answer.body, '|');
    EXPECT_EQ(answer.body, concatenated(kEvents));
    heads.push_back(answer.response.headers);
  }
  auto sent = upstream->requests();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].body, sent[1].body);
  EXPECT_THAT(sent[0].body, HasSubstr(R"("stream_options":{"include_usage":true},"user":"u1")"));
  EXPECT_EQ(http::find_header(heads[0], "x-quorvane-cache"), std::nullopt);
  heads[1].pop_back();
  auto text = [](const http::Headers& headers) {
    std::string out;
    for (const auto& h : headers) out += h.name + ": " + h.value + "\n";
    return out;
  };
  EXPECT_EQ(text(heads[0]), text(heads[1]));
}

TEST_F(CacheFixture, LocalAnswersAreNotStored) {
  const std::string local = R"({"model":"m","messages":[{"role":"user","content":"List the files in src"}]})";
  log::Capture capture("info");
  auto first = ask(local);
  auto second = ask(local);
  EXPECT_EQ(upstream_calls(), 0U);
  EXPECT_THAT(first.body, HasSubstr("Task handled locally"));
  EXPECT_EQ(header(second.response, "x-quorvane-cache"), "miss");
  EXPECT_THAT(capture.lines(), Not(::testing::Contains(HasSubstr("Route: cached"))));
}

struct GuardedCacheFixture : CacheFixture {
  void use_guard(std::string mode) {
    state->config.guard.secrets = std::move(mode);
    auto guard = guard::Guard::create(state->config.guard);
    ASSERT_TRUE(guard) << guard.error().debug();
    state->guard = *guard;
  }
  static std::string with_secret(std::string_view secret) {
    return R"({"model":"m","messages":[{"role":"user","content":"Fix the bug: deploy with key )" + std::string(secret) +
           R"("}]})";
  }
};

TEST_F(GuardedCacheFixture, TheKeyCoversTheRedactedRequest) {
  use_guard("redact");
  log::Capture capture("info");
  upstream->push(whole(R"({"id":"answer"})"));
  ask(with_secret("AKIAIOSFODNN7EXAMPLE"));
  // Another secret of the same kind redacts to the same text: the same entry.
  auto second = ask(with_secret("AKIAI44QH8DHBEXAMPLE"));
  EXPECT_EQ(header(second.response, "x-quorvane-cache"), "hit");
  ASSERT_EQ(upstream_calls(), 1U);
  EXPECT_THAT(upstream->requests()[0].body, HasSubstr("[REDACTED:aws-access-key-id]"));
  EXPECT_THAT(upstream->requests()[0].body, Not(HasSubstr("IOSFODNN")));
  // Screened once per request, not again on the way out.
  const auto lines = capture.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("Redacted 1 secrets") != std::string::npos; }),
            2);
}

TEST_F(GuardedCacheFixture, ABlockedRequestIsRefusedAndNeverStored) {
  use_guard("block");
  for (int i = 0; i < 2; ++i) {
    auto refused = ask(with_secret("AKIAIOSFODNN7EXAMPLE"));
    EXPECT_EQ(refused.response.status, 403);
    EXPECT_EQ(header(refused.response, "x-quorvane-cache"), "bypass");
  }
  EXPECT_EQ(upstream_calls(), 0U);
}

}  // namespace
}  // namespace quorvane::server::testing

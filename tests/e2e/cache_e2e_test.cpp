// The response cache end to end: the real binary with cache.responses exact and its
// SQLite file on disk, in front of a fake upstream that counts its calls.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "proxy_fixture.hpp"
#include "types/json/writer.hpp"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Chunk;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Responder;

constexpr std::string_view kAwsKey = "AKIAIOSFODNN7EXAMPLE";

// An agent's main request: streamed with usage, tools declared (one without parameters),
// a tool result under the same latest user message.
std::string agent_request(bool stream, std::string_view task = "Explain the architecture of the parser module") {
  std::string body =
      R"({"model":"gpt-test","messages":[{"role":"system","content":"You are a coding agent."},)"
      R"({"role":"user","content":")" + std::string(task) + R"("},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"parser.cpp\"}"}}]},)"
      R"({"role":"tool","tool_call_id":"call_1","content":"assert(parse(\"1\") == 1);"}],)"
      R"("tools":[{"type":"function","function":{"name":"read_file","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}},)"
      R"({"type":"function","function":{"name":"list_dir"}}])";
  if (stream) body += R"(,"stream":true,"stream_options":{"include_usage":true})";
  return body + "}";
}

// The upstream's answer names what it was sent, so a stored answer shows what left.
Responder echoing_answer(const RecordedRequest& request) {
  std::string content = "you sent ";
  content += request.body.substr(0, 2000);
  std::string escaped;
  json::append_string(escaped, content);
  if (request.body.find(R"("stream":true)") == std::string::npos) {
    return Responder::whole(200, R"({"id":"up","object":"chat.completion","created":1,"model":"gpt-test","choices":[{"index":0,"message":{"role":"assistant","content":)" +
                                     escaped + R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}})");
  }
  const std::string head = R"(data: {"id":"up","object":"chat.completion.chunk","created":1,"model":"gpt-test","choices":[)";
  return Responder::stream(
      200, {Chunk(head + R"({"index":0,"delta":{"role":"assistant","content":)" + escaped + R"(},"finish_reason":null}]})" + "\n\n"),
            Chunk(head + R"({"index":0,"delta":{},"finish_reason":"stop"}]})" + "\n\n"),
            Chunk(R"(data: {"id":"up","object":"chat.completion.chunk","created":1,"model":"gpt-test","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12}})" "\n\n"),
            Chunk("data: [DONE]\n\n")});
}

struct CacheE2e : ::testing::Test {
  FakeServer upstream;
  TempDir cache_root;

  fs::path cache_dir() const { return cache_root.path() / "state" / "cache"; }
  std::unique_ptr<Proxy> start(std::string cache_yaml) {
    upstream.on("/v1/chat/completions", [](const RecordedRequest& request) { return echoing_answer(request); });
    ProxyOptions options;
    options.upstream_url = upstream.url("/v1");
    options.extra_yaml = "compatibility:\n  mode: openai\nguard:\n  secrets: redact\n" + cache_yaml;
    auto proxy = std::make_unique<Proxy>(options);
    EXPECT_TRUE(proxy->ready()) << proxy->process().stderr_text();
    return proxy;
  }
  std::unique_ptr<Proxy> start_exact() {
    return start("cache:\n  responses: exact\n  cache-dir: \"" + cache_dir().string() + "\"\n");
  }
  static RunResult chat(const Proxy& proxy, std::string body, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-i", "-H", "content-type: application/json", "-d", std::move(body)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(proxy.url("/v1/chat/completions"));
    return curl(args);
  }
  static std::string body_of(const RunResult& result) {
    const auto at = result.out.find("\r\n\r\n");
    return at == std::string::npos ? "" : result.out.substr(at + 4);
  }
  std::size_t upstream_calls() const { return upstream.requests().size(); }
};

TEST_F(CacheE2e, RepeatedRequestsAreAnsweredFromTheFileOncePerTenant) {
  auto proxy = start_exact();
  const std::vector<std::string> alice{"-H", "Authorization: Bearer sk-alice"};
  const std::vector<std::string> bob{"-H", "Authorization: Bearer sk-bob"};

  auto first = chat(*proxy, agent_request(false), alice);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("x-quorvane-cache: miss\r\n"));
  auto again = chat(*proxy, agent_request(false), alice);
  EXPECT_THAT(again.out, HasSubstr("x-quorvane-cache: hit\r\n"));
  EXPECT_EQ(body_of(again), body_of(first));
  EXPECT_EQ(upstream_calls(), 1U);

  auto other_tenant = chat(*proxy, agent_request(false), bob);
  EXPECT_THAT(other_tenant.out, HasSubstr("x-quorvane-cache: miss\r\n"));
  EXPECT_EQ(upstream_calls(), 2U);

  auto streamed = chat(*proxy, agent_request(true), alice);
  EXPECT_THAT(streamed.out, HasSubstr("x-quorvane-cache: hit\r\n")) << "the whole answer, rendered as events";
  EXPECT_THAT(body_of(streamed), HasSubstr(R"("choices":[],"usage":{"completion_tokens":3,"prompt_tokens":9,"total_tokens":12}})"));
  EXPECT_TRUE(body_of(streamed).ends_with("data: [DONE]\n\n"));

  auto new_task = chat(*proxy, agent_request(true, "Explain the design of its error handling"), alice);
  EXPECT_THAT(new_task.out, HasSubstr("x-quorvane-cache: miss\r\n"));
  auto replayed = chat(*proxy, agent_request(true, "Explain the design of its error handling"), alice);
  EXPECT_THAT(replayed.out, HasSubstr("x-quorvane-cache: hit\r\n"));
  EXPECT_EQ(body_of(replayed), body_of(new_task));
  EXPECT_EQ(upstream_calls(), 3U);

  EXPECT_EQ(fs::status(cache_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(cache_dir() / "responses.sqlite3").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CacheE2e, ASecretTheGuardRedactsNeverReachesTheFile) {
  auto proxy = start_exact();
  const std::string task = "Explain the architecture of the deploy script, it uses key " + std::string(kAwsKey);
  for (bool stream : {false, true}) {
    auto result = chat(*proxy, agent_request(stream, task), {"-H", "Authorization: Bearer sk-alice"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(body_of(result), HasSubstr("[REDACTED:aws-access-key-id]"));
  }
  auto hit = chat(*proxy, agent_request(false, task), {"-H", "Authorization: Bearer sk-alice"});
  EXPECT_THAT(hit.out, HasSubstr("x-quorvane-cache: hit\r\n"));
  proxy.reset();  // stopped: everything queued is on disk

  std::string stored;
  for (const auto& item : fs::directory_iterator(cache_dir())) stored += read_file(item.path());
  EXPECT_THAT(stored, HasSubstr("REDACTED:aws-access-key-id"));
  EXPECT_THAT(stored, Not(HasSubstr("IOSFODNN7")));
  EXPECT_THAT(stored, Not(HasSubstr("sk-alice")));
}

TEST_F(CacheE2e, ConcurrentHitsOnEveryWorker) {
  auto proxy = start_exact();
  ASSERT_EQ(chat(*proxy, agent_request(true)).status, 0);
  auto expected = body_of(chat(*proxy, agent_request(true)));
  ASSERT_THAT(expected, HasSubstr("data: [DONE]"));
  std::vector<std::future<RunResult>> clients;
  for (int i = 0; i < 24; ++i) {
    clients.push_back(std::async(std::launch::async, [&, i] {
      return chat(*proxy, agent_request(i % 2 == 0));
    }));
  }
  for (auto& client : clients) {
    auto result = client.get();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("x-quorvane-cache: hit\r\n"));
  }
  EXPECT_EQ(upstream_calls(), 1U);
}

TEST_F(CacheE2e, ADamagedFileIsSetAsideAndTheProxyServes) {
  fs::create_directories(cache_dir());
  { std::ofstream(cache_dir() / "responses.sqlite3") << std::string(8192, 'x'); }
  auto proxy = start_exact();
  EXPECT_THAT(chat(*proxy, agent_request(false)).out, HasSubstr("x-quorvane-cache: miss\r\n"));
  EXPECT_THAT(chat(*proxy, agent_request(false)).out, HasSubstr("x-quorvane-cache: hit\r\n"));
  EXPECT_TRUE(proxy->process().wait_for_stdout("set aside as", 5s)) << proxy->process().stdout_text();
  const std::string log = proxy->process().stdout_text();
  EXPECT_THAT(log, ::testing::ContainsRegex("ERROR ThreadId\\([0-9]+\\) quorvane::cache: Response cache file .*responses.sqlite3 cannot be read: set aside as .*responses.sqlite3.corrupt-[0-9]+, starting empty\n"));
  EXPECT_EQ(upstream_calls(), 1U);
}

TEST_F(CacheE2e, WithoutTheKeysNothingIsCachedOrCreated) {
  auto proxy = start("cache:\n  cache-dir: \"" + cache_dir().string() + "\"\n");
  for (int i = 0; i < 2; ++i) {
    auto result = chat(*proxy, agent_request(true));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, Not(HasSubstr("x-quorvane-cache")));
  }
  EXPECT_EQ(upstream_calls(), 2U);
  EXPECT_FALSE(fs::exists(cache_dir()));
}

}  // namespace
}  // namespace quorvane::test

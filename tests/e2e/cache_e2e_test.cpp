// The response cache end to end: the real binary with cache.responses exact and its
// SQLite file on disk, in front of a fake upstream that counts its calls.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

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

  // Insertions are queued after the answer is sent: waits (at most 5 s) until the file
  // holds `count` entries, read with the sqlite3 shell beside the proxy.
  bool settled(int count) const {
    const std::string uri = "file:" + (cache_dir() / "responses.sqlite3").string() + "?mode=ro";
    for (int attempt = 0; attempt < 100; ++attempt) {
      ProcessOptions options;
      options.binary = "/usr/bin/sqlite3";
      options.args = {uri, "SELECT count(*) FROM entries"};
      auto result = run_process(std::move(options), 5s);
      if (result.status == 0 && std::atoi(result.out.c_str()) >= count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST_F(CacheE2e, RepeatedRequestsAreAnsweredFromTheFileOncePerTenant) {
  auto proxy = start_exact();
  const std::vector<std::string> alice{"-H", "Authorization: Bearer sk-alice"};
  const std::vector<std::string> bob{"-H", "Authorization: Bearer sk-bob"};

  auto first = chat(*proxy, agent_request(false), alice);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("x-quorvane-cache: miss\r\n"));
  ASSERT_TRUE(settled(1));
  auto again = chat(*proxy, agent_request(false), alice);
  EXPECT_THAT(again.out, HasSubstr("x-quorvane-cache: hit\r\n"));
  EXPECT_EQ(body_of(again), body_of(first));
  EXPECT_EQ(upstream_calls(), 1U);

  auto other_tenant = chat(*proxy, agent_request(false), bob);
  EXPECT_THAT(other_tenant.out, HasSubstr("x-quorvane-cache: miss\r\n"));
  EXPECT_EQ(upstream_calls(), 2U);
  ASSERT_TRUE(settled(2));

  auto streamed = chat(*proxy, agent_request(true), alice);
  EXPECT_THAT(streamed.out, HasSubstr("x-quorvane-cache: hit\r\n")) << "the whole answer, rendered as events";
  EXPECT_THAT(body_of(streamed), HasSubstr(R"("choices":[],"usage":{"completion_tokens":3,"prompt_tokens":9,"total_tokens":12}})"));
  EXPECT_TRUE(body_of(streamed).ends_with("data: [DONE]\n\n"));

  auto new_task = chat(*proxy, agent_request(true, "Explain the design of its error handling"), alice);
  EXPECT_THAT(new_task.out, HasSubstr("x-quorvane-cache: miss\r\n"));
  ASSERT_TRUE(settled(3));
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
    ASSERT_TRUE(settled(1));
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
  // One task asked whole, another streamed: each answer has one right form.
  const auto request = [](int i) {
    return agent_request(i % 2 == 1, i % 2 == 1 ? "Explain the architecture of the parser module"
                                                : "Explain the design of the lexer module");
  };
  std::string expected[2];
  for (int i : {0, 1}) {
    ASSERT_EQ(chat(*proxy, request(i)).status, 0);
    ASSERT_TRUE(settled(i + 1));
    expected[i] = body_of(chat(*proxy, request(i)));
  }
  ASSERT_THAT(expected[1], HasSubstr("data: [DONE]"));
  const std::size_t before = upstream_calls();
  std::vector<std::future<RunResult>> clients;
  for (int i = 0; i < 24; ++i) {
    clients.push_back(std::async(std::launch::async, [&, i] { return chat(*proxy, request(i)); }));
  }
  // A lookup that misses its deadline on a loaded machine is a miss by design: every
  // answer must still be whole and the same, and the misses exactly the extra calls.
  std::size_t misses = 0;
  for (int i = 0; i < 24; ++i) {
    auto result = clients[static_cast<std::size_t>(i)].get();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(body_of(result), expected[i % 2]);
    const bool hit = result.out.find("x-quorvane-cache: hit\r\n") != std::string::npos;
    EXPECT_TRUE(hit || result.out.find("x-quorvane-cache: miss\r\n") != std::string::npos) << result.out;
    if (!hit) ++misses;
  }
  EXPECT_LT(misses, 24U);
  EXPECT_EQ(upstream_calls(), before + misses);
}

TEST_F(CacheE2e, ADamagedFileIsSetAsideAndTheProxyServes) {
  fs::create_directories(cache_dir());
  { std::ofstream(cache_dir() / "responses.sqlite3") << std::string(8192, 'x'); }
  auto proxy = start_exact();
  EXPECT_THAT(chat(*proxy, agent_request(false)).out, HasSubstr("x-quorvane-cache: miss\r\n"));
  ASSERT_TRUE(settled(1));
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

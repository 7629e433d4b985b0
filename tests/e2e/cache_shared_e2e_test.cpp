// The response cache shared by two proxies through a real redis-server, and the
// similarity cache answering a rephrased question, end to end through the real binary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "proxy_fixture.hpp"
#include "unit/cache_test_support.hpp"

namespace quorvane::test {
namespace {

using ::testing::HasSubstr;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::RedisServer;
using testing::Responder;

std::string question(std::string_view text, bool with_tools = false) {
  std::string body = R"({"model":"gpt-test","messages":[{"role":"system","content":"Answer briefly."},)"
                     R"({"role":"user","content":")" + std::string(text) + R"("}])";
  if (with_tools) body += R"(,"tools":[{"type":"function","function":{"name":"lookup"}}])";
  return body + "}";
}

Responder answer(const RecordedRequest& request) {
  const bool france = request.body.find("France") != std::string::npos;
  return Responder::whole(200, std::string(R"({"id":"up","object":"chat.completion","created":1,"model":"gpt-test","choices":[{"index":0,"message":{"role":"assistant","content":")") +
                                   (france ? "Paris" : "Other") +
                                   R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":1,"total_tokens":6}})");
}

RunResult chat(const Proxy& proxy, const std::string& body) {
  return curl({"-i", "-H", "content-type: application/json", "-H", "authorization: Bearer sk-team", "-d", body,
               proxy.url("/v1/chat/completions")});
}

// Polls (at most 5 s) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::size_t redis_keys(const RedisServer& redis) {
  ProcessOptions options;
  options.binary = "/usr/bin/redis-cli";
  options.args = {"-h", "127.0.0.1", "-p", std::to_string(redis.port()), "--scan", "--pattern", "quorvane:*"};
  const auto result = run_process(std::move(options), 5s);
  return static_cast<std::size_t>(std::count(result.out.begin(), result.out.end(), '\n'));
}

TEST(SharedCacheE2e, TwoProxiesShareHitsThroughRedisAndLoseNoRequestWhenItDies) {
  RedisServer redis;
  FakeServer upstream;
  upstream.on("/v1/chat/completions", [](const RecordedRequest& request) { return answer(request); });
  ProxyOptions options;
  options.upstream_url = upstream.url("/v1");
  options.extra_yaml = "compatibility:\n  mode: openai\ncache:\n  responses: exact\n  backend: redis\n  redis-url: \"" +
                       redis.url() + "\"\n";
  Proxy first(options);
  Proxy second(options);
  ASSERT_TRUE(first.ready()) << first.process().stderr_text();
  ASSERT_TRUE(second.ready()) << second.process().stderr_text();
  // Both connect in the background; a request before that is only a miss.
  ASSERT_TRUE(eventually([&] { return chat(first, question("warm-up")).out.find("200") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return redis_keys(redis) >= 1; }));
  const std::size_t calls = upstream.requests().size();

  const auto asked = chat(first, question("What is the capital of France?"));
  EXPECT_THAT(asked.out, HasSubstr("x-quorvane-cache: miss\r\n"));
  ASSERT_TRUE(eventually([&] { return redis_keys(redis) >= 2; }));
  const auto shared = chat(second, question("What is the capital of France?"));
  EXPECT_THAT(shared.out, HasSubstr("x-quorvane-cache: hit\r\n"));
  EXPECT_THAT(shared.out, HasSubstr("Paris"));
  EXPECT_EQ(upstream.requests().size(), calls + 1) << "the second proxy answered from the first one's entry";

  redis.kill();
  for (int i = 0; i < 6; ++i) {
    const Proxy& proxy = i % 2 == 0 ? first : second;
    const auto during = chat(proxy, question("What is the capital of France?"));
    ASSERT_EQ(during.status, 0) << during.err;
    EXPECT_THAT(during.out, HasSubstr("HTTP/1.1 200")) << "request " << i;
    EXPECT_THAT(during.out, HasSubstr("Paris"));
  }
  EXPECT_EQ(upstream.requests().size(), calls + 7) << "with Redis gone every request is a miss, none is lost";
}

TEST(SharedCacheE2e, ARephrasedQuestionIsAnsweredByTheSimilarityCacheAndAToolRequestIsNot) {
  FakeServer upstream;
  upstream.on("/v1/chat/completions", [](const RecordedRequest& request) { return answer(request); });
  FakeServer embeddings;
  embeddings.on("/v1/embeddings", [](const RecordedRequest& request) {
    // Both phrasings of the question mean the same; anything else points elsewhere.
    const bool france = request.body.find("France") != std::string::npos;
    return Responder::whole(200, std::string(R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":)") +
                                     (france ? "[0.6,0.8,0.0]" : "[0.0,0.0,1.0]") + "}]}");
  });
  TempDir state;
  ProxyOptions options;
  options.upstream_url = upstream.url("/v1");
  options.extra_yaml = "compatibility:\n  mode: openai\ncache:\n  responses: semantic\n  cache-dir: \"" +
                       (state.path() / "cache").string() + "\"\n  embeddings-endpoint: \"" +
                       embeddings.url("/v1/embeddings") + "\"\n";
  Proxy proxy(options);
  ASSERT_TRUE(proxy.ready()) << proxy.process().stderr_text();

  const auto asked = chat(proxy, question("What is the capital of France?"));
  EXPECT_THAT(asked.out, HasSubstr("x-quorvane-cache: miss\r\n"));
  // Stored in the file, and its question embedded for the index.
  const std::string file = "file:" + (state.path() / "cache" / "responses.sqlite3").string() + "?mode=ro";
  ASSERT_TRUE(eventually([&] {
    ProcessOptions count;
    count.binary = "/usr/bin/sqlite3";
    count.args = {file, "SELECT count(*) FROM entries"};
    return std::atoi(run_process(std::move(count), 5s).out.c_str()) >= 1 && !embeddings.requests().empty();
  }));
  std::this_thread::sleep_for(100ms);  // the index add follows the embedding on the worker's loop
  const std::size_t calls = upstream.requests().size();
  const auto rephrased = chat(proxy, question("capital of France?"));
  EXPECT_THAT(rephrased.out, HasSubstr("x-quorvane-cache: hit\r\n")) << "the same tenant, model and system text";
  EXPECT_THAT(rephrased.out, HasSubstr("Paris"));
  EXPECT_EQ(upstream.requests().size(), calls);

  const auto with_tools = chat(proxy, question("capital of France?", true));
  EXPECT_THAT(with_tools.out, HasSubstr("x-quorvane-cache: miss\r\n")) << "requests with tools take the exact cache only";
  const auto unrelated = chat(proxy, question("How tall is the tower?"));
  EXPECT_THAT(unrelated.out, HasSubstr("x-quorvane-cache: miss\r\n"));
  EXPECT_THAT(unrelated.out, HasSubstr("Other"));
  EXPECT_EQ(upstream.requests().size(), calls + 2);
  EXPECT_THAT(embeddings.unmatched(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quorvane::test

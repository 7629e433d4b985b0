// What a forwarded request's counting costs: the calls one whole forwarded chat
// request makes on its worker's shard (route entry, chat request, classification,
// local model wait, upstream head and status, tokens from a 4 KiB answer's usage,
// overhead), alone and with every other worker counting at the same time on its own
// shard; and a scrape of a registry with one shard per CPU.

#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "metrics/registry.hpp"
#include "metrics/usage_scanner.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quorvane::metrics;

std::string answer_body() {
  std::string body = R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":")";
  body.append(4000, 'x');
  body += R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":120,"completion_tokens":40,"total_tokens":160}})";
  return body;
}

void count_one_request(Shard& shard, const std::string& body) {
  shard.http_request(Endpoint::ChatCompletions, Protocol::Http1);
  shard.classification(Source::Model);
  shard.local_model_call(3ms);
  shard.upstream_head(40ms);
  shard.upstream_answer(200);
  if (const auto usage = find_usage(body)) shard.tokens(AnsweredBy::Upstream, usage->prompt_tokens, usage->completion_tokens);
  shard.chat_request(Route::RemoteOnly, 4, Protocol::Http1);
  shard.proxy_overhead(80us);
}

void BM_CountForwardedRequest(benchmark::State& state) {
  static Registry registry({}, "bench");
  static std::vector<Shard*> shards;
  static std::atomic<bool> ready{false};
  if (state.thread_index() == 0) {
    shards.clear();
    for (int i = 0; i < state.threads(); ++i) shards.push_back(&registry.add_shard());
    ready = true;
  }
  while (!ready) std::this_thread::yield();
  Shard& shard = *shards[static_cast<std::size_t>(state.thread_index())];
  const std::string body = answer_body();
  for (auto _ : state) count_one_request(shard, body);
  if (state.thread_index() == 0) ready = false;
}
BENCHMARK(BM_CountForwardedRequest)->Threads(1)->Threads(4)->UseRealTime();

void BM_FindUsageIn4KiBAnswer(benchmark::State& state) {
  const std::string body = answer_body();
  for (auto _ : state) benchmark::DoNotOptimize(find_usage(body));
}
BENCHMARK(BM_FindUsageIn4KiBAnswer);

void BM_ScrapeAfterOneMillionRequests(benchmark::State& state) {
  Registry registry({"openai-key", "github-token", "aws-access-key", "private-key"}, "bench");
  const auto workers = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
  const std::string body = answer_body();
  for (int w = 0; w < workers; ++w) {
    Shard& shard = registry.add_shard();
    for (int i = 0; i < 1'000'000 / workers; ++i) count_one_request(shard, body);
  }
  std::size_t bytes = 0;
  for (auto _ : state) bytes = registry.scrape({}).size();
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["shards"] = workers;
}
BENCHMARK(BM_ScrapeAfterOneMillionRequests)->Unit(benchmark::kMicrosecond);

}  // namespace

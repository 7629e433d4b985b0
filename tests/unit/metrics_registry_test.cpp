// The registry: shards counted from their own threads sum exactly at scrape, buckets
// take each observation where Prometheus expects it, and the scrape lists a fixed set
// of series whatever was counted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/registry.hpp"

namespace quorvane::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The sample lines of a scrape: "name{labels}" -> value.
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Skips blank lines and the # HELP and # TYPE comments, leaving only samples.
    if (line.empty() || line[0] == '#') continue;
    // The value follows the last space, so a space inside a label value does not split the name.
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

TEST(MetricsRegistry, ShardsCountedOnTheirOwnThreadsSumExactly) {
  Registry registry({}, "1.2.3");
  constexpr int kWorkers = 4;
  constexpr int kRequests = 20'000;
  std::vector<Shard*> shards;
  // The pointers are kept while more shards are added, so add_shard() must not move the earlier
  // ones.
  for (int i = 0; i < kWorkers; ++i) shards.push_back(&registry.add_shard());
  std::vector<std::thread> threads;
  for (Shard* shard : shards) {
    // Each shard is counted on by one thread only; the registry reads them all when it scrapes.
    threads.emplace_back([shard] {
      for (int i = 0; i < kRequests; ++i) {
        // Alternating protocols split the 4 * 20,000 requests evenly, 40,000 for each series.
        shard->http_request(Endpoint::ChatCompletions, i % 2 == 0 ? Protocol::Http1 : Protocol::H2);
        shard->proxy_overhead(std::chrono::microseconds(i % 100));
        shard->tokens(AnsweredBy::Upstream, 3, 1);
      }
    });
  }
  // A scrape while they count sees no torn or lost counts afterwards.
  EXPECT_FALSE(registry.scrape({}).empty());
  for (auto& thread : threads) thread.join();
  const auto s = samples(registry.scrape({}));
  EXPECT_EQ(s.at(R"(quorvane_http_requests_total{endpoint="chat_completions",protocol="http1"})"), kWorkers * kRequests / 2);
  EXPECT_EQ(s.at(R"(quorvane_http_requests_total{endpoint="chat_completions",protocol="h2"})"), kWorkers * kRequests / 2);
  EXPECT_EQ(s.at("quorvane_proxy_overhead_seconds_count"), kWorkers * kRequests);
  // 3 input tokens for each of 80,000 requests make 240,000.
  EXPECT_EQ(s.at(R"(quorvane_gen_ai_client_token_usage_total{gen_ai_token_type="input",answered_by="upstream"})"),
            3.0 * kWorkers * kRequests);
  EXPECT_EQ(s.at(R"(quorvane_build_info{version="1.2.3"})"), 1);
}

TEST(MetricsRegistry, ObservationsFallInTheBucketPrometheusExpects) {
  // le is an inclusive upper bound: 1 ms exactly is in le="0.001".
  struct Case {
    std::chrono::nanoseconds elapsed;
    const char* first_bucket;  // the smallest le that counts it
  };
  // One nanosecond past 1 ms already moves to the next bound, 31s is beyond the last finite one,
  // and a negative duration is counted in the smallest bucket instead of being lost.
  const std::vector<Case> cases{
      {0ns, "0.001"},       {1ms, "0.001"},   {1ms + 1ns, "0.0025"}, {29s, "30"},
      {30s, "30"},          {31s, "+Inf"},    {-5ms, "0.001"},
  };
  for (const auto& c : cases) {
    // A new registry for each case means a bucket can only be 0 or 1, so the value itself says
    // whether it was counted.
    Registry registry({}, "v");
    registry.add_shard().local_model_call(c.elapsed);
    const auto s = samples(registry.scrape({}));
    std::string previous_le;
    for (const auto& [name, value] : s) {
      if (!name.starts_with("quorvane_local_model_duration_seconds_bucket")) continue;
      // Takes the text between le=" and the last quote; the 4 is the length of le=" itself, so a
      // name ending in {le="0.001"} gives 0.001.
      const std::string le = name.substr(name.find("le=\"") + 4, name.rfind('"') - name.find("le=\"") - 4);
      const bool counted = value == 1;
      // +Inf becomes a number above every finite bound, so that one comparison serves all buckets.
      const double bound = le == "+Inf" ? 1e300 : std::stod(le);
      const double first = std::string(c.first_bucket) == "+Inf" ? 1e300 : std::stod(c.first_bucket);
      // Buckets are cumulative: 29s must be counted in le="30" and in le="+Inf", and in none
      // below.
      EXPECT_EQ(counted, bound >= first) << c.elapsed.count() << "ns in le=" << le;
    }
    EXPECT_EQ(s.at("quorvane_local_model_duration_seconds_count"), 1);
  }
}

TEST(MetricsRegistry, SeriesAreFixedWhateverIsCounted) {
  // The rule names are fixed here, which lets every series exist before anything is counted.
  Registry registry({"openai-key", "github-token"}, "v");
  Shard& shard = registry.add_shard();
  const auto before = samples(registry.scrape({})).size();
  shard.guard_finding("openai-key", GuardAction::Redact, 2);
  shard.guard_finding("no-such-rule", GuardAction::Block);  // never a new series
  // The range deliberately includes numbers that are no valid HTTP status, since these must not
  // create series either.
  for (int status = 0; status < 1000; ++status) {
    shard.refusal(status);
    shard.upstream_answer(status);
  }
  const auto after = samples(registry.scrape({}));
  EXPECT_EQ(after.size(), before);
  EXPECT_EQ(after.at(R"(quorvane_guard_findings_total{rule="openai-key",action="redact"})"), 2);
  EXPECT_EQ(after.at(R"(quorvane_refusals_total{status="413"})"), 1);
  // Each status was refused once, so 995 under "other" means that just five, 413 among them, have
  // a series of their own.
  EXPECT_EQ(after.at(R"(quorvane_refusals_total{status="other"})"), 995);
  EXPECT_EQ(after.at(R"(quorvane_upstream_responses_total{class="2xx"})"), 100);
  // The statuses outside the named classes, half of the thousand, are counted as failed.
  EXPECT_EQ(after.at(R"(quorvane_upstream_responses_total{class="failed"})"), 500);
}

TEST(MetricsRegistry, ScrapeReadsGaugesAndExtras) {
  const auto started = Registry::Clock::now();
  // Passing the start time, and the scrape time below, makes the uptime exactly 90 seconds.
  Registry registry({}, "v", started);
  Shard& a = registry.add_shard();
  Shard& b = registry.add_shard();
  a.connection_opened(Protocol::H2);
  a.connection_opened(Protocol::H2);
  // Two opened and one closed leave 1 for h2. The gauge adds up the shards, so the http1
  // connection on the other shard shows in the same scrape.
  a.connection_closed(Protocol::H2);
  b.connection_opened(Protocol::Http1);
  // These values are not counted in shards; the caller supplies them at each scrape.
  ScrapeExtras extras;
  extras.cache_entries = 12;
  extras.cache_bytes = 3456;
  extras.console_lines_dropped = 7;
  extras.file_lines_dropped = 9;
  extras.local_model_skipped = true;
  const std::string text = registry.scrape(extras, started + 90s);
  const auto s = samples(text);
  EXPECT_EQ(s.at(R"(quorvane_open_connections{protocol="h2"})"), 1);
  EXPECT_EQ(s.at(R"(quorvane_open_connections{protocol="http1"})"), 1);
  EXPECT_EQ(s.at("quorvane_cache_entries"), 12);
  EXPECT_EQ(s.at("quorvane_cache_bytes"), 3456);
  EXPECT_EQ(s.at(R"(quorvane_log_lines_dropped_total{sink="console"})"), 7);
  EXPECT_EQ(s.at(R"(quorvane_log_lines_dropped_total{sink="file"})"), 9);
  EXPECT_EQ(s.at("quorvane_local_model_skipped"), 1);
  EXPECT_EQ(s.at("quorvane_uptime_seconds"), 90);
  EXPECT_THAT(text, HasSubstr("# TYPE quorvane_proxy_overhead_seconds histogram\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE quorvane_open_connections gauge\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE quorvane_refusals_total counter\n"));
  // Without a log file there is no file series.
  EXPECT_EQ(samples(registry.scrape({})).count(R"(quorvane_log_lines_dropped_total{sink="file"})"), 0U);
}

}  // namespace
}  // namespace quorvane::metrics

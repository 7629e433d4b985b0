#pragma once
// One worker's counters. Only that worker's thread writes them in the server (plain
// relaxed increments on memory no other writer touches: no contended lock, no
// allocation); a scrape reads every shard and sums. The guard's per-rule counters are
// sized once, when the shard is made.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "metrics/histogram.hpp"
#include "metrics/labels.hpp"

namespace quorvane::metrics {

using Counter = std::atomic<std::uint64_t>;

template <std::size_t... Sizes>
struct CounterGrid;
template <std::size_t A>
struct CounterGrid<A> {
  std::array<Counter, A> cells{};
  Counter& at(std::size_t a) { return cells[a]; }
  const Counter& at(std::size_t a) const { return cells[a]; }
};
template <std::size_t A, std::size_t B>
struct CounterGrid<A, B> {
  std::array<Counter, A * B> cells{};
  Counter& at(std::size_t a, std::size_t b) { return cells[a * B + b]; }
  const Counter& at(std::size_t a, std::size_t b) const { return cells[a * B + b]; }
};
template <std::size_t A, std::size_t B, std::size_t C>
struct CounterGrid<A, B, C> {
  std::array<Counter, A * B * C> cells{};
  Counter& at(std::size_t a, std::size_t b, std::size_t c) { return cells[(a * B + b) * C + c]; }
  const Counter& at(std::size_t a, std::size_t b, std::size_t c) const { return cells[(a * B + b) * C + c]; }
};

inline void bump(Counter& counter, std::uint64_t by = 1) { counter.fetch_add(by, std::memory_order_relaxed); }

class Shard {
 public:
  using Clock = std::chrono::steady_clock;

  // `guard_rules`: the ids the guard can report, in the registry's order.
  explicit Shard(std::vector<std::string_view> guard_rules);

  void http_request(Endpoint endpoint, Protocol protocol) {
    bump(http_requests.at(index(endpoint), index(protocol)));
  }
  // intent: a row of kIntentNames (types::Intent's order, kUnclassified for none).
  void chat_request(Route route, std::size_t intent, Protocol protocol) {
    bump(chat_requests.at(index(route), intent, index(protocol)));
  }
  void refusal(int status) { bump(refusals.at(refusal_index(status))); }
  void upstream_answer(int status) { bump(upstream_answers.at(status_class_index(status))); }
  void upstream_failed() { bump(upstream_answers.at(kUpstreamFailed)); }
  void passthrough_request() { bump(passthrough_requests); }
  void classification(Source source) { bump(classifications.at(index(source))); }
  void local_model_call(std::chrono::nanoseconds elapsed) { local_model_seconds.observe(elapsed); }
  void local_answer() { bump(local_answers); }
  void local_answer_fallback() { bump(local_answer_fallbacks); }
  void upstream_head(std::chrono::nanoseconds elapsed) { upstream_head_seconds.observe(elapsed); }
  void first_event(std::chrono::nanoseconds elapsed) { first_event_seconds.observe(elapsed); }
  void proxy_overhead(std::chrono::nanoseconds elapsed) { overhead_seconds.observe(elapsed); }
  void tokens(AnsweredBy by, std::uint64_t input, std::uint64_t output) {
    bump(token_usage.at(index(by), index(TokenType::Input)), input);
    bump(token_usage.at(index(by), index(TokenType::Output)), output);
  }
  void compression(std::uint64_t bytes_before, std::uint64_t bytes_after) {
    bump(compression_bytes.at(0), bytes_before);
    bump(compression_bytes.at(1), bytes_after);
  }
  void cache_lookup(CacheResult result) { bump(cache_lookups.at(index(result))); }
  // A rule id the shard was not made with is counted under no rule (never a new series).
  void guard_finding(std::string_view rule, GuardAction action, std::uint64_t findings = 1);
  void connection_opened(Protocol protocol) { bump(connections_opened.at(index(protocol))); }
  void connection_closed(Protocol protocol) { bump(connections_closed.at(index(protocol))); }

  // Read by the registry's scrape.
  CounterGrid<kEndpointNames.size(), kProtocolNames.size()> http_requests;
  CounterGrid<kRouteNames.size(), kIntentNames.size(), kProtocolNames.size()> chat_requests;
  CounterGrid<kRefusalNames.size()> refusals;
  CounterGrid<kStatusClassNames.size()> upstream_answers;
  Counter passthrough_requests{0};
  CounterGrid<kSourceNames.size()> classifications;
  Histogram<kLocalModelBounds.size()> local_model_seconds{kLocalModelBounds};
  Counter local_answers{0};
  Counter local_answer_fallbacks{0};
  Histogram<kUpstreamBounds.size()> upstream_head_seconds{kUpstreamBounds};
  Histogram<kUpstreamBounds.size()> first_event_seconds{kUpstreamBounds};
  Histogram<kOverheadBounds.size()> overhead_seconds{kOverheadBounds};
  CounterGrid<kAnsweredByNames.size(), kTokenTypeNames.size()> token_usage;
  CounterGrid<2> compression_bytes;  // before, after
  CounterGrid<kCacheResultNames.size()> cache_lookups;
  CounterGrid<kProtocolNames.size()> connections_opened;
  CounterGrid<kProtocolNames.size()> connections_closed;
  std::vector<std::string_view> guard_rules;
  std::vector<Counter> guard_findings;  // rule-major, kGuardActionNames.size() per rule
};

}  // namespace quorvane::metrics

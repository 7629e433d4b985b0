#pragma once
// GET /metrics and GET / (server.metrics), and what the request path uses to count:
// a chat request's measurements, the stream meter, the connection counter. Every
// helper does nothing when metrics are off (a null shard).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "guard/guard.hpp"
#include "http/message.hpp"
#include "metrics/registry.hpp"
#include "metrics/usage_scanner.hpp"
#include "pipeline/pipeline.hpp"
#include "server/app_state.hpp"
#include "types/chat.hpp"

namespace quorvane::server {

using MetricsClock = std::chrono::steady_clock;

// The registry for the guard's rules (none without a guard).
std::shared_ptr<metrics::Registry> make_metrics_registry(const guard::Guard* guard);

// Prometheus text format 0.0.4 of every family, read now.
http::Response metrics_handler(const AppState& state);
// The status page: one self-contained HTML page that reads /metrics every 2 s.
http::Response status_page_handler();

constexpr metrics::Protocol metrics_protocol(http::Protocol protocol) {
  return protocol == http::Protocol::H2 ? metrics::Protocol::H2 : metrics::Protocol::Http1;
}

// One chat request, from its arrival: its route and intent once decided, and the time
// it waited on the upstream and the local model. When it is over (destroyed) an
// accepted request is counted with its proxy overhead: the time it took to answer (a
// stream: to hand back the head) less those waits.
class RequestMetrics {
 public:
  // With no shard (metrics off) it reads no clock and counts nothing.
  RequestMetrics(metrics::Shard* shard, http::Protocol protocol)
      : shard_(shard), protocol_(metrics_protocol(protocol)), arrived_(shard != nullptr ? MetricsClock::now() : MetricsClock::time_point{}) {}
  ~RequestMetrics();
  RequestMetrics(const RequestMetrics&) = delete;
  RequestMetrics& operator=(const RequestMetrics&) = delete;

  MetricsClock::time_point arrived() const { return arrived_; }
  void accepted() { accepted_ = true; }
  // The pipeline's decision: route, intent, who classified and the local model's wait.
  void routed(const pipeline::PipelineResult& result);
  // A route decided without the pipeline (a cache hit: metrics::Route::Cached).
  void route(metrics::Route route) { route_ = route; }
  void waited(MetricsClock::duration wait) { waited_ += wait; }

 private:
  metrics::Shard* shard_;
  metrics::Protocol protocol_;
  MetricsClock::time_point arrived_;
  MetricsClock::duration waited_{};
  metrics::Route route_ = metrics::Route::Unrouted;
  std::size_t intent_ = metrics::kUnclassified;
  bool accepted_ = false;
};

// Reads a streamed answer as it passes: the first event's time since the request
// arrived, and the token counts of an include_usage chunk at the end.
class StreamMeter {
 public:
  StreamMeter(metrics::Shard* shard, MetricsClock::time_point arrived,
              metrics::AnsweredBy by = metrics::AnsweredBy::Upstream)
      : shard_(shard), arrived_(arrived), by_(by) {}
  void data(std::string_view chunk);
  void end();

 private:
  metrics::Shard* shard_;
  MetricsClock::time_point arrived_;
  metrics::AnsweredBy by_;
  bool first_seen_ = false;
  metrics::UsageScanner usage_;
};

// The time an upstream call is sent, read only when metrics are on.
inline MetricsClock::time_point upstream_sent(const metrics::Shard* shard) {
  return shard != nullptr ? MetricsClock::now() : MetricsClock::time_point{};
}
// An upstream call that got its head (status) or failed before it (status 0), `sent`
// when it was made (upstream_sent): the head time and status class, and the wait of the request.
void count_upstream_head(metrics::Shard* shard, RequestMetrics* measured, MetricsClock::time_point sent, int status);
// A local answer and the tokens of its usage.
void count_local_answer(metrics::Shard* shard, const http::Response& answer);
// The text bytes of the messages before and after the compression stage.
void count_compression(metrics::Shard* shard, const std::vector<types::ChatMessage>& before,
                       const std::vector<types::ChatMessage>& after);
// The tokens of a whole answer's usage object.
void count_answer_tokens(metrics::Shard* shard, metrics::AnsweredBy by, std::string_view body);
// The tokens of the usage chunk among a stream's events (none without one).
void count_event_tokens(metrics::Shard* shard, metrics::AnsweredBy by, const std::vector<std::string>& events);
// What the guard found in one request (each rule with the guard's action).
void count_guard_report(metrics::Shard* shard, const guard::Guard& guard, const guard::Report& report);
// Counts the worker's open connections by protocol into its shard (null when off).
std::shared_ptr<http::ConnectionObserver> connection_counter(metrics::Shard* shard);

}  // namespace quorvane::server

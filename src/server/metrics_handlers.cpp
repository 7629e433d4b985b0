/*
 * Answers the metrics scrape and the status page, and turns what happens to a request into counts
 * on a worker's metrics shard. A RequestMetrics gathers route, intent and waits while the request
 * runs, and its destructor reports them. The count_ functions report single events at once and do
 * nothing on a null shard. Tokens come from an answer's usage, read from a whole body, from a list
 * of events, or by StreamMeter as the chunks pass.
 */
#include "server/metrics_handlers.hpp"

#include <variant>

#include "log/setup.hpp"
#include "metrics/status_page.hpp"
#include "server/service_handlers.hpp"
#include "types/intent.hpp"

namespace quorvane::server {
namespace {

constexpr std::string_view kBuildVersion = "0.1.0";

// The metrics' label tables follow the order of the records' enums.
static_assert(static_cast<std::size_t>(types::Intent::Unknown) + 1 == metrics::kUnclassified);
// RequestMetrics::routed casts both enums by value, so a route added to one side alone before
// Cached stops the build here. Two earlier routes swapped on one side would still pass: keep the
// orders equal by hand.
static_assert(static_cast<std::size_t>(types::Route::Cached) == static_cast<std::size_t>(metrics::Route::Cached));

metrics::Source source_of(pipeline::ClassifiedBy by) {
  switch (by) {
    case pipeline::ClassifiedBy::Model: return metrics::Source::Model;
    case pipeline::ClassifiedBy::Keywords: return metrics::Source::Keywords;
    case pipeline::ClassifiedBy::Reused: return metrics::Source::Reused;
    case pipeline::ClassifiedBy::Skipped: return metrics::Source::Skipped;
  }
  // Reached only by a value outside the four cases, which is then counted as Model.
  return metrics::Source::Model;
}

// Holds a reference, so the shard must outlive the observers that connection_counter hands out.
class ConnectionCounter final : public http::ConnectionObserver {
 public:
  explicit ConnectionCounter(metrics::Shard& shard) : shard_(shard) {}
  void opened(http::Protocol protocol) override { shard_.connection_opened(metrics_protocol(protocol)); }
  void closed(http::Protocol protocol) override { shard_.connection_closed(metrics_protocol(protocol)); }

 private:
  metrics::Shard& shard_;
};

}  // namespace

std::shared_ptr<metrics::Registry> make_metrics_registry(const guard::Guard* guard) {
  std::vector<std::string> rules;
  if (guard != nullptr) {
    for (const auto& rule : guard->scanner().rules()) rules.push_back(rule.id);
  }
  return std::make_shared<metrics::Registry>(std::move(rules), std::string(kBuildVersion));
}

http::Response metrics_handler(const AppState& state) {
  metrics::ScrapeExtras extras;
  if (auto console = log::installed_console_writer()) extras.console_lines_dropped = console->dropped();
  if (auto file = log::installed_file_writer()) extras.file_lines_dropped = file->dropped();
  // Every state but Closed is reported as skipped; without a model_health it is false.
  extras.local_model_skipped = state.model_health && state.model_health->state() != llm::ModelHealth::State::Closed;
  // The cache's size as its backend last counted it (the SQLite file; Redis is not counted).
  if (state.response_cache && state.response_cache->backend) {
    // A backend that gives no size leaves both fields at their defaults.
    if (const auto size = state.response_cache->backend->size()) {
      extras.cache_entries = size->entries;
      extras.cache_bytes = size->bytes;
    }
  }
  // The registry is used unchecked: Router::handle calls this handler only when there is one.
  auto response = body_response(200, "text/plain; version=0.0.4; charset=utf-8", state.metrics_registry->scrape(extras));
  response.headers.push_back({"cache-control", "no-store"});
  return response;
}

http::Response status_page_handler() {
  auto response = body_response(200, "text/html; charset=utf-8", std::string(metrics::status_page_html()));
  response.headers.push_back({"cache-control", "no-store"});
  return response;
}

// Runs on each way out of the request, early returns included; a request never marked accepted is
// not counted here.
RequestMetrics::~RequestMetrics() {
  if (shard_ == nullptr || !accepted_) return;
  shard_->chat_request(route_, intent_, protocol_);
  // The waits are summed, so they must not overlap in time. A request that took 900 ms, with 50 ms
  // on the local model and 800 ms until the upstream's head, counts 50 ms of overhead.
  shard_->proxy_overhead(MetricsClock::now() - arrived_ - waited_);
}

void RequestMetrics::routed(const pipeline::PipelineResult& result) {
  route_ = static_cast<metrics::Route>(result.route);
  intent_ = static_cast<std::size_t>(result.classification.intent);
  if (shard_ == nullptr) return;
  shard_->classification(source_of(result.classified_by));
  // Without a wait there was no local model call to count. The wait also goes to waited_, which
  // the destructor takes off the overhead.
  if (result.model_wait) {
    shard_->local_model_call(*result.model_wait);
    waited_ += *result.model_wait;
  }
}

// Needs a non-null shard, unlike the count_ functions. Only the first chunk sets the first-event
// time, but each chunk goes to the scanner.
void StreamMeter::data(std::string_view chunk) {
  if (!first_seen_) {
    first_seen_ = true;
    shard_->first_event(MetricsClock::now() - arrived_);
  }
  usage_.feed(chunk);
}

// To be called once, after the last chunk: a second call would add the same tokens again. A stream
// without usage adds none.
void StreamMeter::end() {
  if (const auto& usage = usage_.usage()) {
    shard_->tokens(by_, usage->prompt_tokens, usage->completion_tokens);
  }
}

void count_event_tokens(metrics::Shard* shard, metrics::AnsweredBy by, const std::vector<std::string>& events) {
  if (shard == nullptr) return;
  metrics::UsageScanner usage;
  for (const auto& event : events) usage.feed(event);
  if (const auto& found = usage.usage()) shard->tokens(by, found->prompt_tokens, found->completion_tokens);
}

void count_upstream_head(metrics::Shard* shard, RequestMetrics* measured, MetricsClock::time_point sent, int status) {
  if (shard == nullptr) return;
  // With metrics on, sent must be a real reading from upstream_sent: its zero time_point would
  // make this wait run from the clock's epoch.
  const auto waited = MetricsClock::now() - sent;
  // Done before the status test, so the wait on a failed call is taken off the request's overhead
  // too.
  if (measured != nullptr) measured->waited(waited);
  if (status == 0) {
    shard->upstream_failed();
    return;
  }
  shard->upstream_head(waited);
  shard->upstream_answer(status);
}

void count_local_answer(metrics::Shard* shard, const http::Response& answer) {
  if (shard == nullptr) return;
  shard->local_answer();
  // A body not held as a string, such as a stream, counts as an answer but adds no tokens here.
  if (const auto* body = std::get_if<std::string>(&answer.body)) count_answer_tokens(shard, metrics::AnsweredBy::Local, *body);
}

namespace {
std::uint64_t text_bytes(const std::vector<types::ChatMessage>& messages) {
  std::uint64_t bytes = 0;
  for (const auto& message : messages) {
    if (const auto* text = std::get_if<std::string>(&message.content)) {
      bytes += text->size();
      // std::get below would throw for a message whose content is a string.
      continue;
    }
    for (const auto& part : std::get<std::vector<types::ContentPart>>(message.content)) {
      std::visit([&](const auto& typed) {
        // Chosen at compile time: part types without a text member add nothing. Parts with 5 and 3
        // bytes of text and one without text give 8.
        if constexpr (requires { typed.text; }) bytes += typed.text.size();
      }, part);
    }
  }
  return bytes;
}
}  // namespace

void count_compression(metrics::Shard* shard, const std::vector<types::ChatMessage>& before,
                       const std::vector<types::ChatMessage>& after) {
  if (shard != nullptr) shard->compression(text_bytes(before), text_bytes(after));
}

void count_answer_tokens(metrics::Shard* shard, metrics::AnsweredBy by, std::string_view body) {
  if (shard == nullptr) return;
  if (const auto usage = metrics::find_usage(body)) shard->tokens(by, usage->prompt_tokens, usage->completion_tokens);
}

void count_guard_report(metrics::Shard* shard, const guard::Guard& guard, const guard::Report& report) {
  if (shard == nullptr) return;
  const auto action = guard.mode() == guard::Mode::Block ? metrics::GuardAction::Block : metrics::GuardAction::Redact;
  // The two lists run in parallel: counts[i] belongs to rule_ids[i].
  for (std::size_t i = 0; i < report.rule_ids.size(); ++i) shard->guard_finding(report.rule_ids[i], action, report.counts[i]);
}

std::shared_ptr<http::ConnectionObserver> connection_counter(metrics::Shard* shard) {
  if (shard == nullptr) return nullptr;
  return std::make_shared<ConnectionCounter>(*shard);
}

}  // namespace quorvane::server

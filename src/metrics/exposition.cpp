// The scrape: every family summed over the shards into prometheus-cpp's metric
// families, written by its text serializer (format 0.0.4: HELP, TYPE, escaping,
// histogram buckets with le). Each family lists every label combination, zeros
// included, so a series exists from the first scrape and rate() sees its start.

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <limits>
#include <sstream>

#include "metrics/registry.hpp"

namespace quorvane::metrics {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

// The empty braces leave the family without series; callers fill it through add_value or
// add_histogram and then move it into their result.
MetricFamily family(std::string name, std::string help, MetricType type) {
  return MetricFamily{std::move(name), std::move(help), type, {}};
}

// The serializer reads the member that matches the family's type, so the value goes into that one
// alone. A histogram family would get an empty sample here, which is why histograms go through
// add_histogram.
void add_value(MetricFamily& f, Labels labels, double value) {
  ClientMetric metric;
  metric.label = std::move(labels);
  if (f.type == MetricType::Counter) metric.counter.value = value;
  if (f.type == MetricType::Gauge) metric.gauge.value = value;
  f.metric.push_back(std::move(metric));
}

// The label owns its strings, so both views are copied and need to live only for this call.
ClientMetric::Label label(std::string_view name, std::string_view value) {
  return {std::string(name), std::string(value)};
}

// Shards keep one separate count per bucket, while the exposition format wants each le bucket to
// include all smaller ones, hence the running sum. With two bounds and counts 2, 0, 3 the buckets
// come out as 2, 2, 5 and the sample count as 5.
void add_histogram(MetricFamily& f, const HistogramTotals& totals) {
  ClientMetric metric;
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < totals.bounds.size(); ++i) {
    cumulative += totals.counts[i];
    metric.histogram.bucket.push_back({cumulative, totals.bounds[i]});
  }
  // The slot just past the last bound holds the observations above every bound. The counts array
  // has 17 slots whatever the histogram, so the index must come from the bounds: with 13 of them
  // it is slot 13, and slots 14 to 16 stay zero.
  cumulative += totals.counts[totals.bounds.size()];
  metric.histogram.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
  // Taking the count from the running sum keeps it equal to the +Inf bucket, as the format
  // requires.
  metric.histogram.sample_count = cumulative;
  // Durations are summed as whole nanoseconds and exported in seconds, so 1500000000 becomes 1.5.
  // An observation running during the scrape may show in the buckets but not yet in the sum.
  metric.histogram.sample_sum = static_cast<double>(totals.sum_nanos) / 1e9;
  f.metric.push_back(std::move(metric));
}

// A counter family with one label over a name table.
template <class Names, class Read>
MetricFamily by_one(const Registry& r, std::string name, std::string help, std::string_view label_name,
                    const Names& names, Read read) {
  auto f = family(std::move(name), std::move(help), MetricType::Counter);
  // Row i of the names must describe cell i of the counters that `read` selects. The grids do not
  // check their index, so a table longer than its grid would read past the end.
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Each sum locks the registry and walks the shards anew, so rows of one family are read at
    // slightly different moments. The lambda names its reference return type because an atomic
    // counter cannot be copied.
    add_value(f, {label(label_name, names[i])},
              static_cast<double>(r.sum([&](const Shard& s) -> const Counter& { return read(s, i); })));
  }
  return f;
}

// The bounds arrive with the totals, set by the shards' own histograms. With no shard added yet
// they are empty, and the family shows just a +Inf bucket of zero.
template <class Read>
MetricFamily histogram(const Registry& r, std::string name, std::string help, Read read) {
  auto f = family(std::move(name), std::move(help), MetricType::Histogram);
  add_histogram(f, r.sum_histogram(read));
  return f;
}

std::vector<MetricFamily> request_families(const Registry& r) {
  std::vector<MetricFamily> out;
  auto http = family("quorvane_http_requests_total", "HTTP requests by the route-table entry that answered them",
                     MetricType::Counter);
  // Nine endpoints by two protocols give 18 series, whether or not they were ever counted.
  for (std::size_t e = 0; e < kEndpointNames.size(); ++e) {
    for (std::size_t p = 0; p < kProtocolNames.size(); ++p) {
      add_value(http, {label("endpoint", kEndpointNames[e]), label("protocol", kProtocolNames[p])},
                static_cast<double>(r.sum([&](const Shard& s) -> const Counter& { return s.http_requests.at(e, p); })));
    }
  }
  out.push_back(std::move(http));
  auto chat = family("quorvane_chat_requests_total", "Chat completion requests accepted, by route, intent and protocol",
                     MetricType::Counter);
  // Five routes, ten intents and two protocols make 100 series, so one more value in any of these
  // tables adds a whole block of them. The argument order of `at` must match the grid's
  // dimensions.
  for (std::size_t route = 0; route < kRouteNames.size(); ++route) {
    for (std::size_t intent = 0; intent < kIntentNames.size(); ++intent) {
      for (std::size_t p = 0; p < kProtocolNames.size(); ++p) {
        add_value(chat,
                  {label("route", kRouteNames[route]), label("intent", kIntentNames[intent]),
                   label("protocol", kProtocolNames[p])},
                  static_cast<double>(
                      r.sum([&](const Shard& s) -> const Counter& { return s.chat_requests.at(route, intent, p); })));
      }
    }
  }
  out.push_back(std::move(chat));
  // Shards choose the row with refusal_index: 413 counts in row 2, and an unlisted status such as
  // 429 in the last row, "other".
  out.push_back(by_one(r, "quorvane_refusals_total", "Requests refused before anything left, by status", "status",
                       kRefusalNames, [](const Shard& s, std::size_t i) -> const Counter& { return s.refusals.at(i); }));
  // Rows follow status_class_index, so 503 counts in row 4, "5xx"; row 5 takes both missing
  // answers and statuses outside 100 to 599.
  out.push_back(by_one(r, "quorvane_upstream_responses_total",
                       "Upstream answers by status class (failed: no answer head)", "class", kStatusClassNames,
                       [](const Shard& s, std::size_t i) -> const Counter& { return s.upstream_answers.at(i); }));
  auto passthrough = family("quorvane_passthrough_requests_total", "Requests passed through to other upstream paths",
                            MetricType::Counter);
  // An empty label list gives the family a single series without labels.
  add_value(passthrough, {}, static_cast<double>(r.sum([](const Shard& s) -> const Counter& { return s.passthrough_requests; })));
  out.push_back(std::move(passthrough));
  return out;
}

std::vector<MetricFamily> local_families(const Registry& r, const ScrapeExtras& extras) {
  std::vector<MetricFamily> out;
  out.push_back(by_one(r, "quorvane_classifications_total", "Intent classifications by who decided", "source",
                       kSourceNames,
                       [](const Shard& s, std::size_t i) -> const Counter& { return s.classifications.at(i); }));
  // The return type is deduced because each number of bounds makes its own Histogram type, and it
  // must stay a reference since the atomics inside cannot be copied.
  out.push_back(histogram(r, "quorvane_local_model_duration_seconds", "Local model call duration",
                          [](const Shard& s) -> const auto& { return s.local_model_seconds; }));
  auto skipped = family("quorvane_local_model_skipped", "1 while the local model is skipped after a failure",
                        MetricType::Gauge);
  // This is a state and not a count, so it comes from the caller's extras and is not summed over
  // shards.
  add_value(skipped, {}, extras.local_model_skipped ? 1 : 0);
  out.push_back(std::move(skipped));
  auto answers = family("quorvane_local_answers_total", "Requests answered locally", MetricType::Counter);
  add_value(answers, {}, static_cast<double>(r.sum([](const Shard& s) -> const Counter& { return s.local_answers; })));
  out.push_back(std::move(answers));
  auto fallbacks = family("quorvane_local_answer_fallbacks_total", "Local answers that failed and went upstream",
                          MetricType::Counter);
  add_value(fallbacks, {},
            static_cast<double>(r.sum([](const Shard& s) -> const Counter& { return s.local_answer_fallbacks; })));
  out.push_back(std::move(fallbacks));
  return out;
}

std::vector<MetricFamily> timing_families(const Registry& r) {
  std::vector<MetricFamily> out;
  out.push_back(histogram(r, "quorvane_upstream_head_seconds", "Time from sending to the upstream answer's head",
                          [](const Shard& s) -> const auto& { return s.upstream_head_seconds; }));
  out.push_back(histogram(r, "quorvane_upstream_first_event_seconds",
                          "Time from a streamed request's arrival to its first upstream event",
                          [](const Shard& s) -> const auto& { return s.first_event_seconds; }));
  // This histogram uses the finer overhead bounds, from 10 microseconds to 0.1 seconds, where the
  // two above share the upstream bounds that reach 120 seconds.
  out.push_back(histogram(r, "quorvane_proxy_overhead_seconds",
                          "Time a chat request spent in quorvane, upstream and local model waits excluded",
                          [](const Shard& s) -> const auto& { return s.overhead_seconds; }));
  return out;
}

std::vector<MetricFamily> saving_families(const Registry& r, const ScrapeExtras& extras) {
  std::vector<MetricFamily> out;
  auto tokens = family("quorvane_gen_ai_client_token_usage_total",
                       "Tokens in the usage of answers, by token type and where they were answered",
                       MetricType::Counter);
  for (std::size_t by = 0; by < kAnsweredByNames.size(); ++by) {
    for (std::size_t type = 0; type < kTokenTypeNames.size(); ++type) {
      // The labels name the token type first, but the grid is indexed by answerer first. Both
      // indexes are plain sizes, so a swap would compile and read the wrong cell: cache output is
      // at(2, 1), cell 5, while at(1, 2) is cell 4, cache input.
      add_value(tokens, {label("gen_ai_token_type", kTokenTypeNames[type]), label("answered_by", kAnsweredByNames[by])},
                static_cast<double>(r.sum([&](const Shard& s) -> const Counter& { return s.token_usage.at(by, type); })));
    }
  }
  out.push_back(std::move(tokens));
  // The order must match Shard::compression, which adds the size before to cell 0 and the size
  // after to cell 1.
  constexpr std::array<std::string_view, 2> kStages{"before", "after"};
  out.push_back(by_one(r, "quorvane_compression_bytes_total", "Bytes of compressed messages before and after",
                       "stage", kStages,
                       [](const Shard& s, std::size_t i) -> const Counter& { return s.compression_bytes.at(i); }));
  out.push_back(by_one(r, "quorvane_cache_lookups_total", "Response cache lookups by result", "result",
                       kCacheResultNames,
                       [](const Shard& s, std::size_t i) -> const Counter& { return s.cache_lookups.at(i); }));
  // Entries and bytes can fall as well as rise, so both are gauges.
  auto entries = family("quorvane_cache_entries", "Entries in the response cache", MetricType::Gauge);
  add_value(entries, {}, static_cast<double>(extras.cache_entries));
  out.push_back(std::move(entries));
  auto bytes = family("quorvane_cache_bytes", "Bytes held by the response cache", MetricType::Gauge);
  add_value(bytes, {}, static_cast<double>(extras.cache_bytes));
  out.push_back(std::move(bytes));
  return out;
}

std::vector<MetricFamily> process_families(const Registry& r, const ScrapeExtras& extras, Registry::Clock::time_point now) {
  std::vector<MetricFamily> out;
  auto guard = family("quorvane_guard_findings_total", "Secrets the guard found, by rule and action", MetricType::Counter);
  // Rule ids are known only at run time, so the registry's list takes the place of a fixed name
  // table. Without rules the family has no series.
  for (std::size_t rule = 0; rule < r.guard_rules().size(); ++rule) {
    for (std::size_t action = 0; action < kGuardActionNames.size(); ++action) {
      add_value(guard, {label("rule", r.guard_rules()[rule]), label("action", kGuardActionNames[action])},
                static_cast<double>(r.sum([&](const Shard& s) -> const Counter& {
                  // The cells lie rule by rule with two actions each, so rule 3 with action 1 is
                  // cell 7. This holds because add_shard gives every shard the registry's rules in
                  // the same order.
                  return s.guard_findings[rule * kGuardActionNames.size() + action];
                })));
    }
  }
  out.push_back(std::move(guard));
  auto dropped = family("quorvane_log_lines_dropped_total", "Log lines dropped because a sink's queue was full",
                        MetricType::Counter);
  add_value(dropped, {label("sink", "console")}, static_cast<double>(extras.console_lines_dropped));
  // The test is whether a count is present, not whether it is above zero: a log file with no drops
  // still gets its series at 0, and without a log file there is none.
  if (extras.file_lines_dropped) add_value(dropped, {label("sink", "file")}, static_cast<double>(*extras.file_lines_dropped));
  out.push_back(std::move(dropped));
  auto open = family("quorvane_open_connections", "Client connections open now, by protocol", MetricType::Gauge);
  for (std::size_t p = 0; p < kProtocolNames.size(); ++p) {
    const auto opened = r.sum([&](const Shard& s) -> const Counter& { return s.connections_opened.at(p); });
    const auto closed = r.sum([&](const Shard& s) -> const Counter& { return s.connections_closed.at(p); });
    // The two sums are taken one after the other, so a connection that opens and closes in between
    // is seen only as closed. With 5 opened and 6 closed the unsigned difference would wrap to a
    // huge number, so the gauge shows 0.
    add_value(open, {label("protocol", kProtocolNames[p])}, opened > closed ? static_cast<double>(opened - closed) : 0);
  }
  out.push_back(std::move(open));
  auto uptime = family("quorvane_uptime_seconds", "Seconds since the process started serving", MetricType::Gauge);
  // A duration in double counts seconds with their fraction, so 90500 ms gives 90.5. `now` must
  // come from the same steady clock as the start time.
  add_value(uptime, {}, std::chrono::duration<double>(now - r.started()).count());
  out.push_back(std::move(uptime));
  auto build = family("quorvane_build_info", "The running build; always 1", MetricType::Gauge);
  // The information is in the label; the constant value lets queries join the version onto other
  // series.
  add_value(build, {label("version", r.version())}, 1);
  out.push_back(std::move(build));
  return out;
}

}  // namespace

// Must not hold mutex_ here: each sum locks it for itself, and a std::mutex cannot be locked twice
// by one thread. The result is therefore not one snapshot, as workers go on counting between the
// sums.
std::string Registry::scrape(const ScrapeExtras& extras, Clock::time_point now) const {
  std::vector<MetricFamily> families;
  // The groups below make 23 families, so the vector does not reallocate; going past 32 would only
  // cost a reallocation.
  families.reserve(32);
  const auto append = [&families](std::vector<MetricFamily> more) {
    for (auto& f : more) families.push_back(std::move(f));
  };
  // The order of these calls is the order of the families in the output.
  append(request_families(*this));
  append(local_families(*this, extras));
  append(timing_families(*this));
  append(saving_families(*this, extras));
  append(process_families(*this, extras, now));
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  // Calling str on the moved stream lets the text be moved out of its buffer instead of copied.
  return std::move(out).str();
}

}  // namespace quorvane::metrics

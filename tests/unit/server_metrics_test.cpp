// The metrics routes in the route table, and the labels the server gives what it counts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/labels.hpp"
#include "server/metrics_handlers.hpp"
#include "server/router.hpp"
#include "server_test_support.hpp"
#include "types/intent.hpp"

namespace quorvane::server {
namespace {

using ::testing::HasSubstr;
using testing::run;

// With metrics off both metrics fields keep their defaults, which is the state the router sees
// when the setting is disabled.
std::shared_ptr<AppState> state_with(bool metrics_on) {
  auto state = std::make_shared<AppState>();
  state->request_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  state->config.server.metrics = metrics_on;
  if (metrics_on) {
    state->metrics_registry = make_metrics_registry(nullptr);
    state->metrics = &state->metrics_registry->add_shard();
  }
  return state;
}

// Target and path are the same text because no test here sends a query.
http::Response get(const Router& router, std::string path, http::Protocol protocol = http::Protocol::Http1) {
  http::Request request;
  request.protocol = protocol;
  request.method = "GET";
  // Copied here because the next use of path moves it away.
  request.target = path;
  request.path = std::move(path);
  return run(router.handle(std::move(request)));
}

// Compares against a path that is certainly unknown instead of a fixed header list, so that a
// disabled metrics route cannot be told from one that does not exist.
TEST(MetricsRoutes, OffBothPathsAreTheEmpty404OfAnUnknownPath) {
  Router router(state_with(false));
  const auto unknown = get(router, "/unknown");
  for (const char* path : {"/metrics", "/"}) {
    const auto response = get(router, path);
    EXPECT_EQ(response.status, 404) << path;
    // std::get throws if the body holds another alternative, so this also requires a plain string
    // body and not a stream.
    EXPECT_EQ(std::get<std::string>(response.body), "") << path;
    // Must be an ASSERT: the loop below indexes both lists with the same position.
    ASSERT_EQ(response.headers.size(), unknown.headers.size()) << path;
    for (std::size_t i = 0; i < response.headers.size(); ++i) {
      EXPECT_EQ(response.headers[i].name, unknown.headers[i].name);
      EXPECT_EQ(response.headers[i].value, unknown.headers[i].value);
    }
  }
}

TEST(MetricsRoutes, OnTheyAnswerTheTextFormatAndThePage) {
  struct Case {
    const char* path;
    const char* content_type;
    const char* contains;
  };
  const std::vector<Case> cases{
      {"/metrics", "text/plain; version=0.0.4; charset=utf-8", "# TYPE quorvane_http_requests_total counter"},
      {"/", "text/html; charset=utf-8", "<title>quorvane status</title>"},
  };
  Router router(state_with(true));
  // testing::header yields the text "<absent>" for a missing field, which lets absence be checked
  // with the same comparison as a value.
  for (const auto& c : cases) {
    const auto response = get(router, c.path);
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(testing::header(response, "content-type"), c.content_type) << c.path;
    EXPECT_EQ(testing::header(response, "cache-control"), "no-store") << c.path;
    // No CORS grant: a script of another site cannot read them from the user's browser.
    EXPECT_EQ(testing::header(response, "access-control-allow-origin"), "<absent>") << c.path;
    EXPECT_THAT(std::get<std::string>(response.body), HasSubstr(c.contains)) << c.path;
  }
}

TEST(MetricsRoutes, EachRequestIsCountedUnderItsEntryAndProtocol) {
  auto state = state_with(true);
  // The router gets a copy of the shared pointer; the test keeps its own to read the registry
  // after the requests.
  Router router(state);
  get(router, "/health", http::Protocol::H2);
  get(router, "/health");
  get(router, "/no/such/path");
  get(router, "/v1/anything");  // strict mode: not a pass-through path
  const auto& registry = *state->metrics_registry;
  // Captures the registry by reference and sums one endpoint and protocol cell over the shards.
  const auto count = [&](metrics::Endpoint endpoint, metrics::Protocol protocol) {
    return registry.sum([&](const metrics::Shard& s) -> const metrics::Counter& {
      return s.http_requests.at(metrics::index(endpoint), metrics::index(protocol));
    });
  };
  EXPECT_EQ(count(metrics::Endpoint::Health, metrics::Protocol::H2), 1U);
  EXPECT_EQ(count(metrics::Endpoint::Health, metrics::Protocol::Http1), 1U);
  // Two requests land here, /no/such/path and /v1/anything, both over HTTP/1. A refused
  // pass-through path is thus counted as not found rather than under an entry of its own.
  EXPECT_EQ(count(metrics::Endpoint::NotFound, metrics::Protocol::Http1), 2U);
}

TEST(MetricsState, EveryWorkerCountsIntoItsOwnShardOfOneRegistry) {
  config::Config config;
  config.server.metrics = true;
  const auto shared = SharedState::from_config(config, nullptr);
  ASSERT_TRUE(shared.metrics);
  auto first = AppState::for_worker(config, shared);
  auto second = AppState::for_worker(config, shared);
  // Checked before the dereferences below, since for_worker can come back empty.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->metrics_registry, shared.metrics);
  EXPECT_EQ(second->metrics_registry, shared.metrics);
  ASSERT_NE(first->metrics, nullptr);
  // Same registry but different shards: the workers do not write to the same counters, and a total
  // exists only as a sum.
  EXPECT_NE(first->metrics, second->metrics);
  first->metrics->passthrough_request();
  second->metrics->passthrough_request();
  // One count from each worker's shard, 1 + 1 = 2, read through the registry they share.
  EXPECT_EQ(shared.metrics->sum([](const metrics::Shard& s) -> const metrics::Counter& { return s.passthrough_requests; }), 2U);

  // The same config is reused with the flag turned off. A new SharedState is needed, because the
  // earlier one still holds its registry; a worker built from the new one must get neither a
  // registry nor a shard.
  config.server.metrics = false;
  const auto off = SharedState::from_config(config, nullptr);
  auto worker = AppState::for_worker(config, off);
  ASSERT_TRUE(worker);
  EXPECT_FALSE(off.metrics);
  EXPECT_EQ(worker->metrics, nullptr);
  EXPECT_FALSE(worker->metrics_registry);
}

TEST(MetricsLabels, IntentAndRouteWordsAreTheRecordsOwn) {
  // Position i of the name table must be the word for enumerator i, so the table and the enum have
  // to change in the same order. The last name is left out of the comparison, and i + 1 < size()
  // avoids the unsigned wrap that size() - 1 would have on an empty table.
  for (std::size_t i = 0; i + 1 < metrics::kIntentNames.size(); ++i) {
    EXPECT_EQ(metrics::kIntentNames[i], types::to_string(static_cast<types::Intent>(i)));
  }
  // The same rule for routes: an enumerator inserted in the middle without its name would shift
  // the labels after it.
  for (std::size_t i = 0; i + 1 < metrics::kRouteNames.size(); ++i) {
    EXPECT_EQ(metrics::kRouteNames[i], types::to_string(static_cast<types::Route>(i)));
  }
}

}  // namespace
}  // namespace quorvane::server

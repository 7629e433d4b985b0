/*
 * Takes each request through the Host check, the preflight answer and an exact-path table, then
 * runs one handler and adds the CORS headers. Paths missing from the table go to the passthrough
 * when it accepts them and otherwise get an empty 404. With metrics on, the endpoint is counted
 * before its handler runs.
 */
#include "server/router.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "server/chat_handler.hpp"
#include "server/cors.hpp"
#include "server/metrics_handlers.hpp"
#include "server/passthrough.hpp"
#include "server/service_handlers.hpp"

namespace quorvane::server {
namespace {

enum class Route { ChatCompletions, Models, Health, Stats, Metrics, StatusPage };

struct RouteEntry {
  std::string_view path;
  Route route;
};

// A row's position also indexes kRouteEndpoints, so a new path goes into both arrays at the same
// place and needs a case in handle().
constexpr std::array<RouteEntry, 6> kRoutes{{
    {"/v1/chat/completions", Route::ChatCompletions},
    {"/v1/models", Route::Models},
    {"/health", Route::Health},
    {"/stats", Route::Stats},
    {"/metrics", Route::Metrics},  // with server.metrics only
    {"/", Route::StatusPage},      // with server.metrics only
}};

// The metrics' name for an entry of the table.
constexpr std::array<metrics::Endpoint, 6> kRouteEndpoints{
    metrics::Endpoint::ChatCompletions, metrics::Endpoint::Models,  metrics::Endpoint::Health,
    metrics::Endpoint::Stats,           metrics::Endpoint::Metrics, metrics::Endpoint::StatusPage};

http::Response empty_response(int status) {
  http::Response response;
  response.status = status;
  response.body = std::string();
  return response;
}

}  // namespace

boost::asio::awaitable<http::Response> Router::handle(http::Request request) const {
  // A refused host is answered before the counting and the CORS headers below, so it gets neither.
  if (!hosts_.allows(request)) co_return empty_response(403);
  // Comes before the table lookup, so a preflight gets the same answer for any path, known or not.
  if (is_preflight(request)) {
    if (state_->metrics) state_->metrics->http_request(metrics::Endpoint::Preflight, metrics_protocol(request.protocol));
    co_return preflight_response();
  }

  auto entry = std::ranges::find(kRoutes, request.path, &RouteEntry::path);
  const bool metrics_route = entry != kRoutes.end() && (entry->route == Route::Metrics || entry->route == Route::StatusPage);
  // With metrics off, "/metrics" and "/" become unknown paths. metrics_route stays true for them,
  // which is why the CORS condition below tests the registry again.
  if (metrics_route && !state_->metrics_registry) entry = kRoutes.end();
  // The table wins: "/v1/models" is answered here, while "/v1/embeddings" is passed through in
  // openai mode and is a 404 otherwise.
  const bool passthrough = entry == kRoutes.end() && is_passthrough_path(*state_, request.path);
  if (state_->metrics) {
    // The entry's distance from the start of the table picks the name: "/stats" is at index 3,
    // which gives Endpoint::Stats.
    const auto endpoint = entry != kRoutes.end() ? kRouteEndpoints[static_cast<std::size_t>(entry - kRoutes.begin())]
                          : passthrough          ? metrics::Endpoint::Passthrough
                                                 : metrics::Endpoint::NotFound;
    state_->metrics->http_request(endpoint, metrics_protocol(request.protocol));
  }
  http::Response response;
  if (passthrough) {
    response = co_await passthrough_handler(state_, std::move(request));
  } else if (entry == kRoutes.end()) {
    response = empty_response(404);
  } else {
    switch (entry->route) {
      case Route::ChatCompletions:
        response = co_await chat_completions_handler(state_, std::move(request));
        break;
      case Route::Models: response = models_handler(*state_); break;
      case Route::Health: response = health_handler(); break;
      case Route::Stats: response = stats_handler(*state_); break;
      case Route::Metrics: response = metrics_handler(*state_); break;
      case Route::StatusPage: response = status_page_handler(); break;
    }
  }
  // The counters and the page are for this machine's user: other sites' scripts may not read them.
  if (!metrics_route || !state_->metrics_registry) apply_cors(response);
  co_return response;
}

// The lambda keeps this router's address, so the router must not move either; Server::run holds
// each Worker by unique_ptr, which keeps it in place as the vector grows.
http::Handler Router::as_handler() const {
  return [this](http::Request request) { return handle(std::move(request)); };
}

}  // namespace quorvane::server

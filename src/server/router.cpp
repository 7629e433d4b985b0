#include "server/router.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "server/chat_handler.hpp"
#include "server/cors.hpp"
#include "server/passthrough.hpp"
#include "server/service_handlers.hpp"

namespace quorvane::server {
namespace {

enum class Route { ChatCompletions, Models, Health, Stats };

struct RouteEntry {
  std::string_view path;
  Route route;
};

constexpr std::array<RouteEntry, 4> kRoutes{{
    {"/v1/chat/completions", Route::ChatCompletions},
    {"/v1/models", Route::Models},
    {"/health", Route::Health},
    {"/stats", Route::Stats},
}};

http::Response empty_response(int status) {
  http::Response response;
  response.status = status;
  response.body = std::string();
  return response;
}

}  // namespace

boost::asio::awaitable<http::Response> Router::handle(http::Request request) const {
  if (!hosts_.allows(request)) co_return empty_response(403);
  if (is_preflight(request)) co_return preflight_response();

  const auto entry = std::ranges::find(kRoutes, request.path, &RouteEntry::path);
  http::Response response;
  if (entry == kRoutes.end() && is_passthrough_path(*state_, request.path)) {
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
    }
  }
  apply_cors(response);
  co_return response;
}

http::Handler Router::as_handler() const {
  return [this](http::Request request) { return handle(std::move(request)); };
}

}  // namespace quorvane::server

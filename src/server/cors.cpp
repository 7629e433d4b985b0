/*
 * Builds the preflight answer and stamps the same open-origin headers on any response;
 * preflight_response goes through apply_cors too, so both kinds carry one policy.
 */
#include "server/cors.hpp"

#include <algorithm>

namespace quorvane::server {
namespace {

constexpr std::string_view kAllowOrigin = "access-control-allow-origin";
constexpr std::string_view kVaryValue =
    "origin, access-control-request-method, access-control-request-headers";

}  // namespace

bool is_preflight(const http::Request& request) { return request.method == "OPTIONS"; }

http::Response preflight_response() {
  http::Response response;
  response.status = 200;
  response.body = std::string();
  response.headers = {
      {"access-control-allow-methods", "GET,POST,OPTIONS"},
      {"access-control-allow-headers", "*"},
  };
  apply_cors(response);
  return response;
}

void apply_cors(http::Response& response) {
  auto& headers = response.headers;
  // Browsers fail the CORS check when allow-origin appears twice, so a handler's own value has to
  // go before this one is added.
  std::erase_if(headers, [](const http::Header& h) { return h.name == kAllowOrigin; });
  headers.push_back({std::string(kAllowOrigin), "*"});
  headers.push_back({"vary", std::string(kVaryValue)});
}

}  // namespace quorvane::server

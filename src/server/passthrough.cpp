#include "server/passthrough.hpp"

#include <algorithm>
#include <array>

#include "log/log.hpp"
#include "server/compatibility.hpp"
#include "server/forward.hpp"
#include "server/metrics_handlers.hpp"
#include "server/service_handlers.hpp"
#include "text/ascii.hpp"

namespace quorvane::server {
namespace {

constexpr std::string_view kPrefix = "/v1";
constexpr std::string_view kTooLarge = "Failed to buffer the request body: length limit exceeded";

// Headers of the answer that belong to the upstream connection, not to the client's.
constexpr std::array<std::string_view, 8> kConnectionHeaders{
    "connection", "content-length", "keep-alive", "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade"};

bool is_connection_header(std::string_view name) {
  return std::ranges::any_of(kConnectionHeaders,
                             [name](std::string_view header) { return text::iequals(name, header); });
}

// The target after "/v1": "/embeddings?x=1" for "/v1/embeddings?x=1".
std::string_view rest_of_target(const http::Request& request) {
  std::string_view target = request.target;
  if (!target.starts_with(request.path)) target = request.path;  // absolute-form targets
  return target.substr(kPrefix.size());
}

client::PostRequest upstream_request(const AppState& state, http::Request& request) {
  client::PostRequest out;
  out.method = request.method;
  out.url = state.config.server.upstream_url + std::string(rest_of_target(request));
  out.content_type = std::string(http::find_header(request.headers, "content-type").value_or(""));
  out.headers = upstream_request_headers(state.config.compatibility, request.headers);
  if (auto accept = http::find_header(request.headers, "accept")) out.headers.emplace_back("accept", *accept);
  out.body = std::move(request.body);
  return out;
}

}  // namespace

bool is_passthrough_path(const AppState& state, std::string_view path) {
  return state.config.compatibility.openai() && path.starts_with("/v1/");
}

boost::asio::awaitable<http::Response> passthrough_handler(std::shared_ptr<const AppState> state,
                                                           http::Request request) {
  if (request.body_over_limit && state->metrics) state->metrics->refusal(413);
  if (request.body_over_limit) co_return json_response(413, openai_error_body(kTooLarge, "request_too_large"));
  if (state->guard) {
    const auto kind = guard::body_kind(http::find_header(request.headers, "content-type"),
                                       http::find_header(request.headers, "content-encoding"));
    guard::Report found;
    auto refusal = state->guard->screen_body(request.body, kind, &found);
    count_guard_report(state->metrics, *state->guard, found);
    if (refusal && state->metrics) state->metrics->refusal(refusal->status);
    if (refusal) {
      co_return refusal_response(state->config.compatibility, {refusal->status, std::move(refusal->body)});
    }
  }
  log::info(log::kServer, "Passing through: {} {}", request.method, request.path);
  if (state->metrics) state->metrics->passthrough_request();
  const auto sent = upstream_sent(state->metrics);
  auto answer = co_await state->http_client->stream(upstream_request(*state, request));
  count_upstream_head(state->metrics, nullptr, sent, answer ? answer->head.status : 0);
  if (!answer) {
    auto rendered = into_response(Error::upstream("Failed to call upstream: " + answer.error().message));
    co_return json_response(rendered.status, std::move(rendered.body));
  }
  http::Response response;
  response.status = answer->head.status;
  for (auto& [name, value] : answer->head.headers) {
    if (!is_connection_header(name)) response.headers.push_back({std::move(name), std::move(value)});
  }
  response.body = upstream_body(std::move(answer->body));
  co_return response;
}

}  // namespace quorvane::server

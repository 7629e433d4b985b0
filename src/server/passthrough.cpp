#include "server/passthrough.hpp"

#include <algorithm>
#include <array>

#include "log/log.hpp"
#include "server/compatibility.hpp"
#include "server/forward.hpp"
#include "server/service_handlers.hpp"
#include "text/ascii.hpp"

namespace quorvane::server {
namespace {

constexpr std::string_view kPrefix = "/v1";
constexpr std::string_view kTooLarge = "Failed to buffer the request body: length limit exceeded";
constexpr std::string_view kDotSegment = "Invalid request path: dot segments and fragments are not forwarded";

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

// The byte a %XX escape stands for when it is one that can form a dot segment
// ('.', '/', '\\'), else 0.
char escaped_separator(std::string_view path, std::size_t i) {
  if (i + 2 >= path.size() || path[i] != '%') return 0;
  const std::string_view hex = path.substr(i + 1, 2);
  if (text::iequals(hex, "2e")) return '.';
  if (text::iequals(hex, "2f")) return '/';
  if (text::iequals(hex, "5c")) return '\\';
  return 0;
}

}  // namespace

bool forwardable_path(std::string_view rest) {
  const std::string_view path = rest.substr(0, rest.find('?'));
  if (path.find('#') != std::string_view::npos) return false;  // a fragment would not be sent
  std::size_t dots = 0;  // dots in the segment so far
  bool only_dots = true;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    char c = i < path.size() ? path[i] : '/';
    if (const char escaped = escaped_separator(path, i)) {
      c = escaped;
      i += 2;
    }
    if (c == '/' || c == '\\') {
      if (only_dots && (dots == 1 || dots == 2)) return false;
      dots = 0;
      only_dots = true;
    } else if (c == '.') {
      ++dots;
    } else {
      only_dots = false;
    }
  }
  return true;
}

namespace {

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
  if (request.body_over_limit) co_return json_response(413, openai_error_body(kTooLarge, "request_too_large"));
  if (!forwardable_path(rest_of_target(request))) {
    co_return json_response(400, openai_error_body(kDotSegment, "invalid_path"));
  }
  if (state->guard) {
    const auto kind = guard::body_kind(http::find_header(request.headers, "content-type"),
                                       http::find_header(request.headers, "content-encoding"));
    if (auto refusal = state->guard->screen_body(request.body, kind)) {
      co_return refusal_response(state->config.compatibility, {refusal->status, std::move(refusal->body)});
    }
  }
  log::info(log::kServer, "Passing through: {} {}", request.method, request.path);
  auto answer = co_await state->http_client->stream(upstream_request(*state, request));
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

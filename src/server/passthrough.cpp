/*
 * Passes requests under /v1/ to the upstream API and hands its answer back. The handler refuses
 * first, in a fixed order: a body over the limit, then a path that check_forwarded_path rejects,
 * then a body the guard blocks. Paths are judged on a decoded copy, while the target is forwarded
 * as the client wrote it. The upstream's head becomes the response at once, less its connection
 * headers, and the body follows as it arrives.
 */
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
// Covers fragments as well, since check_forwarded_path gives DotSegment for both.
constexpr std::string_view kDotSegment = "Invalid request path: dot segments and fragments are not forwarded";
constexpr std::string_view kChatSpelling = "Invalid request path: chat completions are served at /v1/chat/completions only";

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
  // Relies on is_passthrough_path: the path starts with "/v1/", so the rest starts with a slash.
  // The view points into the request.
  return target.substr(kPrefix.size());
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path as an upstream (or a URL parser on the way) may read it: %XX escapes
// decoded, '\\' as '/'.
std::string decoded_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    // An escape that is cut short or has a non-hex digit is kept as it stands: "%2" at the end
    // stays "%2".
    if (c == '%' && i + 2 < path.size() && hex_digit(path[i + 1]) >= 0 && hex_digit(path[i + 2]) >= 0) {
      // For "%2e" this is 2 * 16 + 14 = 46, the dot.
      c = static_cast<char>(hex_digit(path[i + 1]) * 16 + hex_digit(path[i + 2]));
      i += 2;
    }
    // Tested after decoding, so "%5c" becomes a slash just as a plain backslash does.
    out.push_back(c == '\\' ? '/' : c);
  }
  return out;
}

// Compares whole segments, so "..." and "a..b" pass. "/a/.." is read as "", "a" and "..", and the
// last one gives true.
bool has_dot_segment(std::string_view path) {
  for (std::size_t start = 0; start <= path.size();) {
    // The last segment has no slash after it: find gives npos, which min turns into the path's
    // end, and the next start then ends the loop.
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

// Whether the path is the chat endpoint in another spelling: other case, repeated
// or trailing slashes, parameters after ';'.
bool names_chat_endpoint(std::string_view path) {
  // Without a ';' find gives npos and the whole path is kept. "//Chat//completions/;x" is cut
  // here, folded to "/chat/completions/" by the loop, and loses its last slash after it.
  path = path.substr(0, path.find(';'));
  std::string folded;
  for (const char c : path) {
    if (c == '/' && !folded.empty() && folded.back() == '/') continue;
    folded.push_back(text::to_lower(c));
  }
  if (folded.size() > 1 && folded.back() == '/') folded.pop_back();
  return folded == "/chat/completions";
}

}  // namespace

PathVerdict check_forwarded_path(std::string_view rest) {
  // The query is cut off first, so dots or slashes in "?next=../x" are not judged.
  const std::string_view path = rest.substr(0, rest.find('?'));
  if (path.find('#') != std::string_view::npos) return PathVerdict::DotSegment;  // a fragment is never sent
  // Only the checks use the decoded text; upstream_request builds the URL from the undecoded
  // target.
  const std::string decoded = decoded_path(path);
  if (has_dot_segment(decoded)) return PathVerdict::DotSegment;
  if (names_chat_endpoint(decoded)) return PathVerdict::ChatEndpoint;
  return PathVerdict::Forward;
}

namespace {

// Moves the body out of the request, so the guard must have screened it before and nothing may
// read it afterwards.
client::PostRequest upstream_request(const AppState& state, http::Request& request) {
  client::PostRequest out;
  out.method = request.method;
  // The rest brings its own leading slash, and upstream_url takes the place of everything up to
  // and including "/v1".
  out.url = state.config.server.upstream_url + std::string(rest_of_target(request));
  out.content_type = std::string(http::find_header(request.headers, "content-type").value_or(""));
  out.headers = upstream_request_headers(state.config.compatibility, request.headers);
  if (auto accept = http::find_header(request.headers, "accept")) out.headers.emplace_back("accept", *accept);
  out.body = std::move(request.body);
  return out;
}

}  // namespace

// The slash after "v1" matters: "/v1" alone and "/v1x" do not match, and rest_of_target counts on
// it.
bool is_passthrough_path(const AppState& state, std::string_view path) {
  return state.config.compatibility.openai() && path.starts_with("/v1/");
}

boost::asio::awaitable<http::Response> passthrough_handler(std::shared_ptr<const AppState> state,
                                                           http::Request request) {
  // Comes before the path check and the guard, so an oversized request with a bad path is answered
  // 413, not 400.
  if (request.body_over_limit) {
    if (state->metrics) state->metrics->refusal(413);
    log_refusal(state->config.compatibility, BodyRefusal{413, std::string(kTooLarge)});
    co_return json_response(413, openai_error_body(kTooLarge, "request_too_large"));
  }
  // Judges the same string that upstream_request later appends to the upstream URL; the two must
  // stay in step.
  if (const auto verdict = check_forwarded_path(rest_of_target(request)); verdict != PathVerdict::Forward) {
    const std::string_view reason = verdict == PathVerdict::DotSegment ? kDotSegment : kChatSpelling;
    if (state->metrics) state->metrics->refusal(400);
    log_refusal(state->config.compatibility, BodyRefusal{400, std::string(reason)});
    co_return json_response(400, openai_error_body(reason, "invalid_path"));
  }
  if (state->guard) {
    const auto kind = guard::body_kind(http::find_header(request.headers, "content-type"),
                                       http::find_header(request.headers, "content-encoding"));
    guard::Report found;
    // Screening may rewrite request.body, so it has to run before the upstream request takes that
    // body.
    auto refusal = state->guard->screen_body(request.body, kind, &found);
    // Counted before the refusal is looked at, so findings are recorded whether the body was
    // redacted or blocked.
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
  // Status 0 records a call that failed before its head. There is no RequestMetrics on this path,
  // hence the null.
  count_upstream_head(state->metrics, nullptr, sent, answer ? answer->head.status : 0);
  if (!answer) {
    co_return error_response(state->config.compatibility,
                             Error::upstream("Failed to call upstream: " + answer.error().message));
  }
  http::Response response;
  response.status = answer->head.status;
  for (auto& [name, value] : answer->head.headers) {
    // The name is tested before it is moved from; the other order would test an emptied string.
    if (!is_connection_header(name)) response.headers.push_back({std::move(name), std::move(value)});
  }
  response.body = upstream_body(std::move(answer->body));
  co_return response;
}

}  // namespace quorvane::server

/*
 * Shapes what passes between client and upstream according to the compatibility setting. In the
 * openai mode, listed headers are copied in both directions and refusals and errors become JSON
 * error objects; otherwise only the authorization value is forwarded, refusals stay plain text and
 * errors keep the body of into_response. Hop headers are filtered out before the configured lists
 * are consulted, so a list entry cannot bring one back.
 */
#include "server/compatibility.hpp"

#include <algorithm>
#include <array>

#include "error/escape.hpp"
#include "log/log.hpp"
#include "server/service_handlers.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"
#include "types/json/writer.hpp"

namespace quorvane::server {
namespace {

// Headers that describe one hop's connection or body framing, or that the call
// sets itself; they are never copied between the client and the upstream API.
constexpr std::array<std::string_view, 13> kHopHeaders{
    "authorization", "connection", "content-length", "content-type", "expect", "host", "keep-alive",
    "proxy-authorization", "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade"};

bool is_hop_header(std::string_view name) {
  return std::ranges::any_of(kHopHeaders, [name](std::string_view hop) { return text::iequals(name, hop); });
}

// The length check comes first: a name shorter than the prefix cannot match.
bool is_prefix_ignoring_case(std::string_view prefix, std::string_view name) {
  return name.size() >= prefix.size() && text::iequals(name.substr(0, prefix.size()), prefix);
}

struct RefusalCode {
  int status;
  std::string_view code;
};
constexpr std::array<RefusalCode, 5> kRefusalCodes{{
    {400, "invalid_json"},
    {403, "secrets_detected"},
    {413, "request_too_large"},
    {415, "unsupported_media_type"},
    {422, "invalid_request_body"},
}};

// Accepts tab and the printable ASCII range 0x20 to 0x7E; other control characters and bytes above
// 0x7E make the value unreadable. An empty value passes.
bool readable_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// The first `limit` characters (code points) of a text; a text that is not UTF-8
// is cut at the same count of bytes.
std::string_view first_characters(std::string_view text, std::size_t limit) {
  // i moves on by whole code points, so a cut never splits a character: with limit 200, a text of
  // 300 two-byte characters gives 400 bytes. An invalid sequence met before the limit drops that
  // count and gives the first 200 bytes instead.
  std::size_t i = 0;
  for (std::size_t count = 0; count < limit && i < text.size(); ++count) {
    if (text::next_code_point(text, i) < 0) return text.substr(0, std::min(limit, text.size()));
  }
  return text.substr(0, i);
}

constexpr std::size_t kLoggedReasonCharacters = 200;

}  // namespace

std::string openai_error_object(std::string_view message, std::string_view type, std::string_view code) {
  std::string body = R"({"error":{"message":)";
  json::append_string(body, message);
  body += R"(,"type":)";
  json::append_string(body, type);
  body += R"(,"param":null,"code":)";
  // An empty code stands for no code and is written as null, not as an empty string.
  if (code.empty()) {
    body += "null";
  } else {
    json::append_string(body, code);
  }
  body += "}}";
  return body;
}

// An absent header and an unreadable one give the same empty result, so the caller forwards no
// authorization in either case.
std::optional<std::string> readable_authorization(const http::Headers& headers) {
  auto value = http::find_header(headers, "authorization");
  if (!value || !readable_header_value(*value)) return std::nullopt;
  return std::string(*value);
}

bool header_listed(const std::vector<std::string>& entries, std::string_view name) {
  return std::ranges::any_of(entries, [name](std::string_view entry) {
    // A trailing star makes the entry a prefix: x-app-* matches X-App-Id, and a lone star has an
    // empty prefix and matches every name.
    if (entry.ends_with('*')) return is_prefix_ignoring_case(entry.substr(0, entry.size() - 1), name);
    return text::iequals(entry, name);
  });
}

std::vector<client::Header> upstream_request_headers(const config::CompatibilityConfig& compatibility,
                                                     const http::Headers& client_headers) {
  std::vector<client::Header> headers;
  // Taken over in both modes and apart from the list. The loop below cannot add it a second time,
  // since authorization is among the hop headers.
  if (auto authorization = readable_authorization(client_headers)) {
    headers.emplace_back("authorization", std::move(*authorization));
  }
  if (!compatibility.openai()) return headers;
  for (const http::Header& header : client_headers) {
    if (is_hop_header(header.name) || !header_listed(compatibility.forward_request_headers, header.name)) continue;
    headers.emplace_back(header.name, header.value);
  }
  return headers;
}

void return_upstream_headers(const config::CompatibilityConfig& compatibility, const client::ResponseHead& head,
                             http::Headers& out) {
  if (!compatibility.openai()) return;
  // Marks off the headers the response had on entry. Those win over upstream headers of the same
  // name, while a name the upstream repeats is copied each time, because copies added here are not
  // compared.
  const std::size_t own = out.size();
  for (const auto& [name, value] : head.headers) {
    if (is_hop_header(name) || !header_listed(compatibility.return_response_headers, name)) continue;
    // Taken anew on each turn, as push_back may reallocate and leave older iterators dangling.
    const auto first_own = out.begin();
    const auto last_own = out.begin() + static_cast<std::ptrdiff_t>(own);
    if (std::any_of(first_own, last_own, [&](const http::Header& h) { return text::iequals(h.name, name); })) {
      continue;
    }
    out.push_back({name, value});
  }
}

std::string openai_error_body(std::string_view message, std::string_view code) {
  return openai_error_object(message, "invalid_request_error", code);
}

http::Response refusal_response(const config::CompatibilityConfig& compatibility, BodyRefusal refusal) {
  if (!compatibility.openai()) {
    return body_response(refusal.status, kRefusalContentType, std::move(refusal.body));
  }
  const auto code = std::ranges::find(kRefusalCodes, refusal.status, &RefusalCode::status);
  // A status missing from the table still gets a code; the response keeps its own status.
  const std::string_view code_text = code == kRefusalCodes.end() ? "invalid_request_body" : code->code;
  return json_response(refusal.status, openai_error_body(refusal.body, code_text));
}

void log_refusal(const config::CompatibilityConfig& compatibility, const BodyRefusal& refusal) {
  if (!compatibility.openai()) return;
  // Cut first and quoted afterwards, so the limit counts characters of the reason, not of its
  // escaped form.
  log::warn(log::kServer, "Refused request: status={}, reason={}", refusal.status,
            debug_quote(first_characters(refusal.body, kLoggedReasonCharacters)));
}

http::Response error_response(const config::CompatibilityConfig& compatibility, const Error& error) {
  // The status comes from into_response in both modes; the openai mode replaces only the body.
  auto rendered = into_response(error);
  if (!compatibility.openai()) return json_response(rendered.status, std::move(rendered.body));
  const bool upstream = error.kind() == ErrorKind::Upstream;
  return json_response(rendered.status,
                       openai_error_object(error.display(), upstream ? "upstream_error" : "server_error", ""));
}

}  // namespace quorvane::server

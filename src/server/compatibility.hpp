#pragma once
// The header and refusal rules of the compatibility section: which client headers go
// upstream, which upstream headers come back, and how a refused chat body or a failed
// forward is answered.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/http_client.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "http/message.hpp"
#include "server/chat_body.hpp"
#include "types/chat_codec.hpp"

namespace quorvane::server {

// The client's authorization value when it is made only of visible ASCII and tabs.
std::optional<std::string> readable_authorization(const http::Headers& headers);

// Whether `name` matches one of the entries: equal without regard to ASCII case, or,
// for an entry ending in '*', beginning with the rest of it.
bool header_listed(const std::vector<std::string>& entries, std::string_view name);

// Headers of the call upstream besides content-type: the client's authorization when
// it is readable, then (openai mode) the client headers named by
// forward-request-headers, in arrival order. Framing and hop-by-hop headers never go.
std::vector<client::Header> upstream_request_headers(const config::CompatibilityConfig& compatibility,
                                                     const http::Headers& client_headers);

// openai mode: appends the upstream headers named by return-response-headers, in
// arrival order, except names the response already has and framing headers.
void return_upstream_headers(const config::CompatibilityConfig& compatibility, const client::ResponseHead& head,
                             http::Headers& out);

// The answer to a refused chat body, or to a request the guard did not forward (403):
// text/plain in strict mode; in openai mode an OpenAI error object with the same
// message and a code naming the refusal.
http::Response refusal_response(const config::CompatibilityConfig& compatibility, BodyRefusal refusal);

// openai mode: one WARN line for a refused chat body, with its status and the first
// 200 characters of the reason in debug quoting (control characters escaped). Strict
// mode logs nothing.
void log_refusal(const config::CompatibilityConfig& compatibility, const BodyRefusal& refusal);

// The answer to a failure of the request's road (an unreachable upstream: 502): the
// error's own JSON body in strict mode; in openai mode an OpenAI error object with the
// same message, type "upstream_error" for upstream failures, else "server_error".
http::Response error_response(const config::CompatibilityConfig& compatibility, const Error& error);

// {"error":{"message":…,"type":"invalid_request_error","param":null,"code":…}}
std::string openai_error_body(std::string_view message, std::string_view code);
// {"error":{"message":…,"type":…,"param":null,"code":…}}, code null when empty.
std::string openai_error_object(std::string_view message, std::string_view type, std::string_view code);

}  // namespace quorvane::server

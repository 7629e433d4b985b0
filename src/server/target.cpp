/*
 * Builds the two places a chat call can go, the upstream API and the local model, from a worker's
 * state; the target's own flag then decides whether client headers go along.
 */
#include "server/target.hpp"

#include "server/compatibility.hpp"

namespace quorvane::server {

Target upstream_target(const AppState& state) {
  // The flags are client_headers, then screened; nullopt leaves the request's own model in place.
  return Target{state.config.server.upstream_url + "/chat/completions", state.http_client, true, true, std::nullopt,
                "Failed to call upstream: "};
}

Target local_answer_target(const AppState& state) {
  const auto& llm = state.config.llm;
  return Target{llm.endpoint, state.answer_client, false, false,
                llm.answer_model.empty() ? llm.model : llm.answer_model, "Failed to call the local model: "};
}

std::vector<client::Header> outgoing_headers(const Target& target, const config::CompatibilityConfig& compatibility,
                                             const http::Headers& client_headers) {
  if (!target.client_headers) return {};
  return upstream_request_headers(compatibility, client_headers);
}

}  // namespace quorvane::server

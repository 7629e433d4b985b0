#pragma once
// Where a chat request is sent: the upstream API or the local model. The same whole and
// streamed forwarding serves both; this record holds what differs between them.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/http_client.hpp"
#include "http/message.hpp"
#include "server/app_state.hpp"

namespace quorvane::server {

struct Target {
  std::string url;
  std::shared_ptr<client::HttpClient> client;
  // The client's authorization and listed headers go along (the upstream API only:
  // the local model is inside the boundary).
  bool client_headers = true;
  // The guard screens the request before it leaves (the upstream API only).
  bool screened = true;
  // Replaces the request's "model" when set.
  std::optional<std::string> model;
  // Starts the message of a failure before the answer's head.
  std::string_view failure_prefix = "Failed to call upstream: ";
};

// server.upstream-url + "/chat/completions" through the worker's upstream client.
Target upstream_target(const AppState& state);
// llm.endpoint through the worker's local answering client, with llm.answer-model (or
// llm.model) as the model.
Target local_answer_target(const AppState& state);

// The headers a call to `target` carries besides content-type: for the upstream API
// the client's readable authorization, then (openai mode) the listed client headers;
// none for the local model.
std::vector<client::Header> outgoing_headers(const Target& target, const config::CompatibilityConfig& compatibility,
                                             const http::Headers& client_headers);

}  // namespace quorvane::server

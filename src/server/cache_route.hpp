#pragma once
// The response cache on a chat request's path: decided before the pipeline (a hit is
// answered on the cached route without the upstream or the local model), kept after
// forwarding (only upstream answers are stored), and told in "x-quorvane-cache:
// hit|miss|bypass" on every answer while cache.responses is not off.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cache/backend.hpp"
#include "cache/response_cache.hpp"
#include "error/error.hpp"
#include "http/message.hpp"
#include "server/app_state.hpp"
#include "server/metrics_handlers.hpp"
#include "types/chat.hpp"

namespace quorvane::server {

inline constexpr std::string_view kCacheHeader = "x-quorvane-cache";

// The client's cache-control directives: no-cache (do not read, do store), no-store
// (neither), max-age=N (accept a hit only when it is at most N seconds old).
struct CacheControl {
  bool no_cache = false;
  bool no_store = false;
  std::optional<std::chrono::seconds> max_age;
};
CacheControl parse_cache_control(std::optional<std::string_view> value);

// What the cache does with one request. Default-built: nothing (responses off).
struct CacheTicket {
  std::shared_ptr<const cache::ResponseCache> cache;  // null: inactive, no header
  cache::CacheStatus status = cache::CacheStatus::Bypass;
  std::string key;
  std::string tenant;  // the SHA-256 of the client's authorization value, or "anonymous"
  bool read = false;
  bool store = false;
  bool stream = false;         // the client asked for an event stream
  bool include_usage = false;  // … with stream_options.include_usage
  std::optional<std::chrono::seconds> max_age;
  // The guard refused the request (block mode): answer this, store nothing.
  std::optional<http::Response> refusal;
  // The guard has screened (and redacted) the request already: forwarding need not again.
  bool screened = false;

  bool active() const { return cache != nullptr; }
  // An upstream answer, stored when it may be (a whole 200 body now, a stream as it ends).
  std::expected<http::Response, Error> keep(std::expected<http::Response, Error> outcome) const;
  // Adds the cache header while the cache is on.
  http::Response label(http::Response response) const;
};

// A response given before the cache could be consulted (a refused body), labelled bypass.
http::Response label_bypass(const AppState& state, http::Response response);

// Screens the request with the guard first (redaction in place: what the key covers and
// what the upstream receives are the same text), then computes its key.
CacheTicket open_cache_ticket(const AppState& state, types::ChatCompletionRequest& request,
                              const http::Headers& headers);

// The stored answer in the delivery the request asks for, or nothing (a miss, an entry
// older than max-age or unreadable, a backend that did not answer in time).
boost::asio::awaitable<std::optional<http::Response>> answer_from_cache(CacheTicket ticket);

// The stored answer for the request: under its exact key, then (cache.responses:
// semantic) under the key of the most similar question asked before. A hit is counted
// on the cached route. `request` and `measured` outlive the awaitable.
boost::asio::awaitable<std::optional<http::Response>> answer_from_cache_or_similar(
    std::shared_ptr<const AppState> state, CacheTicket ticket, const types::ChatCompletionRequest* request,
    RequestMetrics* measured);
// A request the cache did not answer: counted as a miss or a bypass.
void count_cache_lookup(metrics::Shard* shard, const CacheTicket& ticket);
// After an upstream answer of status 200 that the ticket may store: the similarity cache
// learns the question (an entry not stored after all is only a later miss).
void remember_similar(const AppState& state, const CacheTicket& ticket, const types::ChatCompletionRequest& request,
                      const std::expected<http::Response, Error>& outcome);

// The request text a key covers: as forwarded, without the delivery members (stream,
// stream_options), which only shape how the same answer is sent.
std::string keyed_request_text(types::ChatCompletionRequest& request, bool& include_usage);

}  // namespace quorvane::server

#pragma once
// The label values of every family: small closed sets, so no client can create a
// series. Each enum indexes its table of wire words.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvane::metrics {

enum class Protocol : std::uint8_t { Http1, H2 };
inline constexpr std::array<std::string_view, 2> kProtocolNames{"http1", "h2"};

// Which entry of the route table answered.
enum class Endpoint : std::uint8_t {
  ChatCompletions, Models, Health, Stats, Metrics, StatusPage, Passthrough, Preflight, NotFound,
};
inline constexpr std::array<std::string_view, 9> kEndpointNames{
    "chat_completions", "models", "health", "stats", "metrics", "status_page", "passthrough", "preflight",
    "not_found"};

// The routing decision of a chat request; Unrouted: no decision was made (a stream
// sent straight through, or a pipeline failure forwarded as received).
enum class Route : std::uint8_t { LocalOnly, LocalThenRemote, RemoteOnly, Cached, Unrouted };
inline constexpr std::array<std::string_view, 5> kRouteNames{"local_only", "local_then_remote", "remote_only",
                                                             "cached", "unrouted"};

// The classified intent in the routing lists' words; Unclassified when none was made.
inline constexpr std::array<std::string_view, 10> kIntentNames{
    "SHELL", "SIMPLE_CODE", "DEBUG", "ARCHITECTURE", "EXPLORATION", "REVIEW", "META", "VISION", "UNKNOWN",
    "UNCLASSIFIED"};
inline constexpr std::size_t kUnclassified = kIntentNames.size() - 1;

// Who decided stage 1: the local model, the keyword classifier (after a failed model
// call, or chosen), an earlier classification of the same turn, or the keywords
// because the local model is being skipped after a failure.
enum class Source : std::uint8_t { Model, Keywords, Reused, Skipped };
inline constexpr std::array<std::string_view, 4> kSourceNames{"model", "keywords", "reused", "skipped"};

// Statuses quorvane refuses a request with before anything leaves; Other for the rest.
inline constexpr std::array<int, 6> kRefusalStatuses{400, 403, 413, 415, 422, 0};
inline constexpr std::array<std::string_view, 6> kRefusalNames{"400", "403", "413", "415", "422", "other"};

// An upstream answer's status class; Failed when no answer head came back.
inline constexpr std::array<std::string_view, 6> kStatusClassNames{"1xx", "2xx", "3xx", "4xx", "5xx", "failed"};
inline constexpr std::size_t kUpstreamFailed = 5;

// Where an answer's tokens were answered.
enum class AnsweredBy : std::uint8_t { Upstream, Local, Cache };
inline constexpr std::array<std::string_view, 3> kAnsweredByNames{"upstream", "local", "cache"};

enum class TokenType : std::uint8_t { Input, Output };
inline constexpr std::array<std::string_view, 2> kTokenTypeNames{"input", "output"};

enum class CacheResult : std::uint8_t { Hit, Miss, Bypass };
inline constexpr std::array<std::string_view, 3> kCacheResultNames{"hit", "miss", "bypass"};

enum class GuardAction : std::uint8_t { Redact, Block };
inline constexpr std::array<std::string_view, 2> kGuardActionNames{"redact", "block"};

template <class E>
constexpr std::size_t index(E value) {
  return static_cast<std::size_t>(value);
}

// The row of kRefusalStatuses for a status (Other when it is not listed).
constexpr std::size_t refusal_index(int status) {
  for (std::size_t i = 0; i + 1 < kRefusalStatuses.size(); ++i) {
    if (kRefusalStatuses[i] == status) return i;
  }
  return kRefusalStatuses.size() - 1;
}

// The row of kStatusClassNames for an HTTP status; out-of-range statuses count as failed.
constexpr std::size_t status_class_index(int status) {
  if (status < 100 || status > 599) return kUpstreamFailed;
  return static_cast<std::size_t>(status / 100 - 1);
}

}  // namespace quorvane::metrics

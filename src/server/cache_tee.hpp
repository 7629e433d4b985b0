#pragma once
// Recording an upstream answer on its way to the client, for the response cache. A
// whole 200 answer is stored as it is; a streamed one event by event, and only when it
// ended cleanly with "data: [DONE]": a cut, aborted or abandoned stream, or one larger
// than the entry bound, stores nothing. The client's bytes are never held back or changed.

#include <chrono>
#include <memory>
#include <string>

#include "cache/backend.hpp"
#include "http/message.hpp"

namespace quorvane::server {

// Past this an answer is passed on but not stored.
inline constexpr std::size_t kMaxCachedAnswer = 8 * 1024 * 1024;

struct CacheSink {
  std::shared_ptr<cache::Backend> backend;
  std::string key;
  std::chrono::milliseconds ttl{0};
};

// Stores a whole answer's body now.
void store_whole_answer(const CacheSink& sink, const std::string& body);

// The stream the client reads: the upstream's chunks unchanged, recorded beside.
std::shared_ptr<http::BodyStream> recording_stream(std::shared_ptr<http::BodyStream> upstream, CacheSink sink);

// Splits recorded bytes into whole events (each with its blank-line terminator); what
// follows the last terminator stays in `pending`.
void take_events(std::string& pending, std::vector<std::string>& events);

}  // namespace quorvane::server

/*
 * Copies an upstream answer into the cache backend while the client reads it. RecordingStream
 * hands on each chunk and appends its bytes to a buffer, from which take_events cuts whole events;
 * the entry is written when the stream ends. Chunks need not line up with events, so an unfinished
 * event waits in the buffer for the next chunk.
 */
#include "server/cache_tee.hpp"

#include <vector>

#include "cache/entry.hpp"

namespace quorvane::server {
namespace {

// The end of the first event in `text` (past its blank line), or npos.
std::size_t event_end(std::string_view text) {
  // Lines may end in LF or CRLF. In "data: a\n\n" the first LF is at 7 and the result is 9; an LF
  // that is the last byte so far proves nothing yet.
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    if (at + 1 < text.size() && text[at + 1] == '\n') return at + 2;
    if (at + 2 < text.size() && text[at + 1] == '\r' && text[at + 2] == '\n') return at + 3;
  }
  return std::string_view::npos;
}

bool is_done_event(std::string_view event) {
  while (!event.empty() && (event.back() == '\n' || event.back() == '\r')) event.remove_suffix(1);
  return event == "data: [DONE]" || event == "data:[DONE]";
}

class RecordingStream final : public http::BodyStream {
 public:
  RecordingStream(std::shared_ptr<http::BodyStream> upstream, CacheSink sink)
      : upstream_(std::move(upstream)), sink_(std::move(sink)) {}

  boost::asio::awaitable<http::Chunk> next() override {
    http::Chunk chunk = co_await upstream_->next();
    if (recording_) record(chunk);
    co_return chunk;
  }
  bool ready() const override { return upstream_->ready(); }

 private:
  void record(const http::Chunk& chunk) {
    switch (chunk.kind) {
      case http::Chunk::Kind::Data:
        recorded_bytes_ += chunk.data.size();
        // Checked before appending, so the buffers stay within the bound; an answer of exactly the
        // bound is still stored.
        if (recorded_bytes_ > kMaxCachedAnswer) {
          stop();
          return;
        }
        pending_.append(chunk.data);
        take_events(pending_, events_);
        return;
      case http::Chunk::Kind::End:
        // Leftover text other than line breaks means the last event was cut short, so nothing is
        // stored.
        if (pending_.find_first_not_of("\r\n") == std::string::npos && !events_.empty() &&
            is_done_event(events_.back())) {
          cache::Entry entry{cache::Entry::Kind::Stream, {}, std::move(events_)};
          sink_.backend->insert(std::move(sink_.key), cache::encode_entry(entry), sink_.ttl);
        }
        stop();
        return;
      case http::Chunk::Kind::Abort:
        stop();
        return;
    }
  }
  // Frees what was collected and turns recording off for good; the client's stream runs on.
  void stop() {
    recording_ = false;
    pending_ = {};
    events_ = {};
  }

  std::shared_ptr<http::BodyStream> upstream_;
  CacheSink sink_;
  bool recording_ = true;
  std::size_t recorded_bytes_ = 0;
  std::string pending_;
  std::vector<std::string> events_;
};

}  // namespace

void take_events(std::string& pending, std::vector<std::string>& events) {
  std::size_t start = 0;
  for (;;) {
    // end counts from start, so it serves as the event's length below.
    const std::size_t end = event_end(std::string_view(pending).substr(start));
    if (end == std::string_view::npos) break;
    events.emplace_back(pending, start, end);
    start += end;
  }
  pending.erase(0, start);
}

std::shared_ptr<http::BodyStream> recording_stream(std::shared_ptr<http::BodyStream> upstream, CacheSink sink) {
  return std::make_shared<RecordingStream>(std::move(upstream), std::move(sink));
}

void store_whole_answer(const CacheSink& sink, const std::string& body) {
  if (body.size() > kMaxCachedAnswer) return;
  sink.backend->insert(sink.key, cache::encode_whole_entry(body), sink.ttl);
}

}  // namespace quorvane::server

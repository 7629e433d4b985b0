// Feeds arbitrary frames (after the client preface) to the HTTP/2 session and
// answers every request it reports, the way the connection does: whole bodies,
// bodies produced in several chunks, and resets, chosen by the first input byte.
// Bytes in, bytes out, no socket. The session must never crash, and a stream it
// reports closed must never be reported again.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/h2_session.hpp"

namespace {

using quorvane::http::detail::H2Events;
using quorvane::http::detail::H2Session;
using quorvane::http::detail::H2Stream;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kProduceLimit = 64 * 1024;
constexpr int kBodyChunks = 3;
constexpr std::uint32_t kInternalError = 2;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct FuzzStream : H2Stream {
  int chunks_left = 0;
  bool wants_more = false;
};

class Events final : public H2Events {
 public:
  std::shared_ptr<H2Stream> new_stream() override { return std::make_shared<FuzzStream>(); }
  void on_request(const std::shared_ptr<H2Stream>& stream) override {
    if (!stream->dispatched) die("on_request before dispatch");
    requests.push_back(std::static_pointer_cast<FuzzStream>(stream));
  }
  void on_body_taken(H2Stream& stream) override { static_cast<FuzzStream&>(stream).wants_more = true; }
  void on_stream_closed(H2Stream& stream) override {
    if (!closed.insert(stream.id).second) die("stream reported closed twice");
  }

  std::vector<std::shared_ptr<FuzzStream>> requests;  // dispatched, not yet answered
  std::vector<std::shared_ptr<FuzzStream>> streaming;
  std::set<std::int32_t> closed;  // ids never repeat on a connection
};

// Answers what the session reported; `mode` picks the kind of answer.
void answer(H2Session& session, Events& events, std::uint8_t mode) {
  for (auto& stream : events.requests) {
    if (stream->closed) continue;
    switch ((mode + static_cast<std::uint32_t>(stream->id)) % 4) {
      case 0:  // whole body
        stream->out = "{\"ok\":true}";
        stream->out_last = true;
        session.respond(*stream, 200, {{"content-type", "application/json"}}, stream->out.size(),
                        !stream->head_request);
        break;
      case 1:  // no body
        session.respond(*stream, stream->request.body_over_limit ? 413 : 404, {}, 0, false);
        break;
      case 2:  // a body produced in chunks as the session takes them
        if (stream->head_request) {
          session.respond(*stream, 200, {}, std::nullopt, false);
          break;
        }
        stream->chunks_left = kBodyChunks;
        stream->out = "data: first\n\n";
        session.respond(*stream, 200, {{"Content-Type", "text/event-stream"}}, std::nullopt, true);
        events.streaming.push_back(stream);
        break;
      default:
        session.reset(*stream, kInternalError);
        break;
    }
  }
  events.requests.clear();
  for (auto& stream : events.streaming) {
    if (stream->closed || !stream->wants_more) continue;
    stream->wants_more = false;
    stream->out = "data: more\n\n";
    stream->out_last = --stream->chunks_left == 0;
    session.resume(*stream);
  }
  std::erase_if(events.streaming, [](const auto& s) { return s->closed || s->out_last; });
}

void pump(H2Session& session, Events& events, std::uint8_t mode) {
  for (int round = 0; round < 2 * kBodyChunks + 2; ++round) {
    answer(session, events, mode);
    std::string out;
    if (!session.produce(out, kProduceLimit) || out.empty()) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  // The piece size the socket would deliver: 1..256 bytes, or everything at once.
  const std::size_t step = mode & 0x80 ? size : std::size_t{1} + (mode & 0x3f) * 4;
  std::string input(kPreface);
  input.append(reinterpret_cast<const char*>(data) + 1, size - 1);

  Events events;
  {
    H2Session session(events, nullptr);
    std::string_view rest = input;
    while (!rest.empty() && session.alive()) {
      const std::string_view piece = rest.substr(0, step);
      rest.remove_prefix(piece.size());
      const bool ok = session.receive(piece);
      pump(session, events, mode);
      if (!ok) break;
    }
    session.close_all();
  }
  return 0;
}

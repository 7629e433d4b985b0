#pragma once
// HTTP/2 server session on memory buffers: bytes in, requests out; responses in,
// bytes out. It knows nothing of sockets or coroutines; h2_connection.cpp drives it.
// Not thread-safe: one connection, one strand.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/admission.hpp"
#include "http/message.hpp"

struct nghttp2_session;

namespace quorvane::http::detail {

// One request stream and the state of its response body. The connection derives its
// own stream type from this to keep what it needs next to it.
struct H2Stream {
  virtual ~H2Stream() = default;

  std::int32_t id = 0;
  std::chrono::steady_clock::time_point opened;  // its HEADERS began
  Request request;
  std::size_t header_bytes = 0;
  std::size_t trailer_bytes = 0;
  // The body's shares of the process-wide budget (held until the handler has answered)
  // and of the connection's (held until the body is complete).
  BodyReservation process_share;
  BodyReservation connection_share;
  bool over_budget = false;  // a budget had no room: answered busy, the rest dropped
  bool head_request = false;
  bool dispatched = false;    // handed to the application
  bool request_done = false;  // END_STREAM received
  bool closed = false;        // finished, reset, or the connection is gone
  // Response body bytes not yet taken by nghttp2; out_last: nothing follows them.
  std::string out;
  std::size_t out_offset = 0;
  bool out_last = false;

  bool has_pending_body() const { return out_offset < out.size(); }
};

// What the session reports to its connection. Called from inside receive() and
// produce(), never re-entrantly.
class H2Events {
 public:
  virtual std::shared_ptr<H2Stream> new_stream() = 0;
  // The request is complete (or its body passed kMaxRequestBody or a budget).
  virtual void on_request(const std::shared_ptr<H2Stream>& stream) = 0;
  // nghttp2 took every byte of stream.out: the next body chunk may be produced.
  virtual void on_body_taken(H2Stream& stream) = 0;
  // The stream is over (response sent, reset by the client, or connection lost).
  virtual void on_stream_closed(H2Stream& stream) = 0;

 protected:
  ~H2Events() = default;
};

inline constexpr std::size_t kMaxConnectionBodies = 16 * 1024 * 1024;

class H2Session {
 public:
  // `bodies`: the process-wide body budget, null for none.
  H2Session(H2Events& events, BodyBudget* bodies);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  // Feeds bytes read from the socket (starting with the client preface). False on a
  // fatal error; a GOAWAY is then queued and the session winds down.
  bool receive(std::string_view bytes);
  // Appends frames to send to `out` until it holds at least `limit` bytes or nothing
  // is pending. False on a fatal error.
  bool produce(std::string& out, std::size_t limit);
  // False once the session wants neither to read nor to write (after GOAWAY).
  bool alive() const;
  // The client's first SETTINGS frame has arrived.
  bool settings_received() const { return settings_received_; }

  // What the connection's deadlines look at.
  struct Activity {
    std::size_t open_streams = 0;
    // Opening time of the oldest stream whose request has not fully arrived.
    std::optional<std::chrono::steady_clock::time_point> oldest_unfinished_request;
    bool body_waiting = false;  // some response body bytes wait for nghttp2 to take them
  };
  Activity activity() const;
  // Queues a GOAWAY with this error code; the session then winds down.
  void terminate(std::uint32_t error_code);

  // Submits the response head. With `with_body` the body is taken from stream.out as
  // it is filled (see resume()); `content_length` is added as a header when given.
  void respond(H2Stream& stream, int status, const Headers& headers,
               std::optional<std::size_t> content_length, bool with_body);
  // New bytes (or the end) were put into stream.out.
  void resume(H2Stream& stream);
  void reset(H2Stream& stream, std::uint32_t error_code);
  // The socket is gone: reports every open stream as closed. Call nothing else after.
  void close_all();

 private:
  struct Callbacks;
  void dispatch(H2Stream& stream);

  H2Events& events_;
  BodyBudget* process_bodies_;
  // Unfinished request bodies of this connection: with 128 streams of up to 2 MiB a
  // connection could otherwise hold 256 MiB.
  BodyBudget connection_bodies_{kMaxConnectionBodies};
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  bool settings_received_ = false;
};

}  // namespace quorvane::http::detail

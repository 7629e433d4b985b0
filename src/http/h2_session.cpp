/*
 * Drives an nghttp2 server session and translates between its callbacks and H2Stream objects.
 * receive() hands bytes to nghttp2, which calls back during that call to create a stream, fill its
 * request and finally pass it to H2Events through dispatch(). In the other direction respond() and
 * resume() just queue work, and frames, body bytes included, are made when produce() pulls them.
 * nghttp2 holds raw stream pointers, so the shared pointers in streams_ keep the streams alive
 * until nghttp2 reports them closed or the session is destroyed.
 */
#include "http/h2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

#include "http/connection.hpp"
#include "http/response_head.hpp"
#include "http/target.hpp"
#include "text/ascii.hpp"

namespace quorvane::http::detail {

namespace {

constexpr std::uint32_t kMaxConcurrentStreams = 128;
// Large enough that a whole kMaxRequestBody upload fits in one window: nghttp2's
// 64 KiB default makes uploads several times slower.
constexpr std::int32_t kStreamWindow = 4 * 1024 * 1024;
// Shared by the connection's streams: four of them can have a full kStreamWindow in flight (4 x 4
// MiB) before the connection window holds them back.
constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;
// What RFC 7541 counts per header field on top of name and value.
constexpr std::size_t kHeaderOverhead = 32;

std::string_view as_view(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Copies nothing: the result points into both views, whose bytes must stay put until nghttp2 has
// taken them. The const_cast is there because the struct's pointers are not const; with FLAG_NONE
// nghttp2 makes its own copy.
nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                    name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Room for the length the client announced (nghttp2 holds the data to it), so the body
// is read into one allocation instead of growing by doubling through every size.
void reserve_announced_length(Request& request) {
  const auto announced = find_header(request.headers, "content-length");
  if (!announced) return;
  std::size_t length = 0;
  const char* end = announced->data() + announced->size();
  const auto [stop, error] = std::from_chars(announced->data(), end, length);
  // An empty value or one that overflows size_t gives an error, and "12abc" stops before the end.
  // Such a length is ignored and the body simply grows as it arrives.
  if (error != std::errc{} || stop != end) return;
  // The length is the client's claim, so it is capped: announcing 1 GiB reserves no more than
  // kMaxRequestBody.
  request.body.reserve(std::min(length, kMaxRequestBody));
}

// Null when nghttp2 no longer knows the stream or no H2Stream was attached to it, so callers check
// before use.
H2Stream* stream_of(nghttp2_session* session, std::int32_t id) {
  return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

}  // namespace

// The nghttp2 callbacks; user_data is the H2Session.
struct H2Session::Callbacks {
  static H2Session& self(void* user_data) { return *static_cast<H2Session*>(user_data); }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    // Trailers are HEADERS frames too, but of another category; their stream already exists and
    // must not be replaced.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Session& s = self(user);
    auto stream = s.events_.new_stream();
    stream->id = frame->hd.stream_id;
    stream->opened = std::chrono::steady_clock::now();
    stream->request.protocol = Protocol::H2;
    stream->process_share = BodyReservation(s.process_bodies_);
    stream->connection_share = BodyReservation(&s.connection_bodies_);
    // The raw pointer has to be taken before the shared_ptr is moved into the map. It stays valid
    // there because the map entry is dropped no earlier than on_stream_close.
    nghttp2_session_set_stream_user_data(session, stream->id, stream.get());
    s.streams_.emplace(stream->id, std::move(stream));
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame,
                       const std::uint8_t* name, std::size_t name_size, const std::uint8_t* value,
                       std::size_t value_size, std::uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* stream = stream_of(session, frame->hd.stream_id);
    if (stream == nullptr) return 0;
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      // Trailers are not passed on, but bounded like the header: past the limit the
      // stream is reset.
      stream->trailer_bytes += name_size + value_size + kHeaderOverhead;
      return stream->trailer_bytes > kMaxHeaderBytes ? NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE : 0;
    }
    // A field ":method: GET" counts 7 + 3 + 32 = 42 bytes, so many tiny fields reach the limit as
    // well. Going past it fails this stream, not the connection.
    stream->header_bytes += name_size + value_size + kHeaderOverhead;
    if (stream->header_bytes > kMaxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::string_view key = as_view(name, name_size);
    const std::string_view text = as_view(value, value_size);
    Request& request = stream->request;
    if (key == ":method") {
      request.method = text;
      stream->head_request = text == "HEAD";
    } else if (key == ":authority") {
      request.authority.emplace(text);
    } else if (key == ":path") {
      request.target = text;
      request.path = path_of_target(request.target);
    } else if (!key.starts_with(':')) {
      // Other pseudo-headers, such as :scheme, are counted above but not kept. Repeated fields
      // stay separate entries in the order received.
      request.headers.push_back(Header{std::string(key), std::string(text)});
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    // A SETTINGS frame with ACK merely confirms the settings sent from here and says nothing about
    // the client's own.
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      self(user).settings_received_ = true;
    }
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    // The type check is needed because flag bits are reused between frame types: END_STREAM and
    // ACK are both 0x1, so an acknowledged SETTINGS or PING would otherwise look like the end of a
    // request.
    if (!ends || (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS)) return 0;
    H2Stream* stream = stream_of(session, frame->hd.stream_id);
    if (stream == nullptr) return 0;
    stream->request_done = true;
    // A request that ran over a limit was dispatched before its end; then this just records
    // request_done, which keeps on_frame_send from resetting the stream.
    if (!stream->dispatched) self(user).dispatch(*stream);
    return 0;
  }

  // Keeps at most kMaxRequestBody bytes; past that the request goes to the
  // application at once (it refuses it) and the rest of the data is dropped. So it
  // does when the connection's or the process's body budget has no room for the
  // bytes (the connection then answers busy). nghttp2 still returns the window for
  // dropped data.
  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t size, void* user) {
    H2Stream* stream = stream_of(session, id);
    if (stream == nullptr || stream->dispatched) return 0;
    std::string& body = stream->request.body;
    // Cannot wrap around, since no more than `room` bytes are ever appended. With 10 bytes of room
    // and 30 arriving, 10 are kept and the request is marked over the limit; exactly 10 arriving
    // is still within it.
    const std::size_t room = kMaxRequestBody - body.size();
    const std::size_t total = body.size() + std::min(size, room);
    // Both shares are given the new total, not the increment. If the process budget refuses after
    // the connection's accepted, dispatch() gives the connection share back.
    if (!stream->connection_share.cover(total, kBodyBudgetStep) || !stream->process_share.cover(total, kBodyBudgetStep)) {
      // Set before dispatch(), which calls on_request() synchronously.
      stream->over_budget = true;
      self(user).dispatch(*stream);
      return 0;
    }
    if (body.empty()) reserve_announced_length(stream->request);
    body.append(reinterpret_cast<const char*>(data), std::min(size, room));
    if (size > room) {
      stream->request.body_over_limit = true;
      self(user).dispatch(*stream);
    }
    return 0;
  }

  // Once the response is complete, a client still sending its request body is told to
  // stop (RST_STREAM with NO_ERROR).
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void*) {
    const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (!ends || (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS)) return 0;
    H2Stream* stream = stream_of(session, frame->hd.stream_id);
    if (stream != nullptr && !stream->request_done) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    H2Session& s = self(user);
    const auto found = s.streams_.find(id);
    if (found == s.streams_.end()) return 0;
    // Taken out of the map first, so that the stream outlives its entry and still exists while
    // on_stream_closed() runs.
    const std::shared_ptr<H2Stream> stream = std::move(found->second);
    s.streams_.erase(found);
    stream->closed = true;
    s.events_.on_stream_closed(*stream);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    auto& stream = *static_cast<H2Stream*>(source->ptr);
    const std::size_t pending = stream.out.size() - stream.out_offset;
    if (pending == 0) {
      // Deferring makes nghttp2 stop asking for this stream's data until resume() is called.
      if (!stream.out_last) return NGHTTP2_ERR_DEFERRED;
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      // Zero bytes with EOF: the end became known after the last bytes had been taken, so an empty
      // DATA frame ends the stream.
      return 0;
    }
    const std::size_t n = std::min(pending, length);
    std::memcpy(buffer, stream.out.data() + stream.out_offset, n);
    // Advancing an offset avoids shifting the remaining bytes. If `out` holds 40,000 bytes and
    // nghttp2 offers 16,384 at a time, the calls take 16,384, 16,384 and 7,232, and the last one
    // empties it.
    stream.out_offset += n;
    if (stream.out_offset == stream.out.size()) {
      // EOF goes out with the final bytes, and on_body_taken() is not called as no chunk follows.
      if (stream.out_last) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else {
        // Emptied before the report, so that a receiver may refill `out` from inside
        // on_body_taken() and have it read from offset 0.
        stream.out.clear();
        stream.out_offset = 0;
        self(user).events_.on_body_taken(stream);
      }
    }
    return static_cast<ssize_t>(n);
  }
};

H2Session::H2Session(H2Events& events, BodyBudget* bodies) : events_(events), process_bodies_(bodies) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Callbacks::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::on_stream_close);
  nghttp2_session_server_new(&session_, callbacks, this);
  // The session has its own copy of the callback table, but it keeps `this` as user_data, so the
  // object must stay at one address.
  nghttp2_session_callbacks_del(callbacks);

  const std::array<nghttp2_settings_entry, 3> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderBytes)},
  }};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  // INITIAL_WINDOW_SIZE applies to streams alone; the connection's window (stream 0) starts at
  // 65,535 bytes and has to be raised separately, here by 16,711,681.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
}

// Runs before the members are destroyed, so the streams nghttp2 points at still exist while it is
// deleted.
H2Session::~H2Session() { nghttp2_session_del(session_); }

bool H2Session::receive(std::string_view bytes) {
  const auto consumed = nghttp2_session_mem_recv(
      session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // No callback here pauses nghttp2, so a non-negative result means that all the bytes were
  // consumed.
  if (consumed >= 0) return true;
  // This only queues the GOAWAY; produce() must still be called to get it out.
  nghttp2_session_terminate_session(session_, consumed == NGHTTP2_ERR_FLOODED
                                                  ? NGHTTP2_ENHANCE_YOUR_CALM
                                                  : NGHTTP2_PROTOCOL_ERROR);
  return false;
}

bool H2Session::produce(std::string& out, std::size_t limit) {
  // Checked before each append, so the limit can be overshot by one piece: with a limit of 100, 90
  // bytes already in `out` and 30 more from nghttp2, it ends at 120. Bytes present on entry count
  // too.
  while (out.size() < limit) {
    const std::uint8_t* data = nullptr;
    const auto size = nghttp2_session_mem_send(session_, &data);
    if (size < 0) return false;
    if (size == 0) break;
    // Copied at once, because nghttp2's buffer is valid only until the next mem_send call.
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  }
  return true;
}

bool H2Session::alive() const {
  return nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0;
}

H2Session::Activity H2Session::activity() const {
  Activity activity;
  activity.open_streams = streams_.size();
  for (const auto& [id, stream] : streams_) {
    // Tests dispatched rather than request_done: a request handed over early no longer counts as
    // unfinished, even while its dropped data keeps arriving.
    if (!stream->dispatched && !stream->closed) {
      const auto& oldest = activity.oldest_unfinished_request;
      if (!oldest || stream->opened < *oldest) activity.oldest_unfinished_request = stream->opened;
    }
    activity.body_waiting = activity.body_waiting || (!stream->closed && stream->has_pending_body());
  }
  return activity;
}

void H2Session::terminate(std::uint32_t error_code) {
  nghttp2_session_terminate_session(session_, error_code);
}

void H2Session::respond(H2Stream& stream, int status, const Headers& headers,
                        std::optional<std::size_t> content_length, bool with_body) {
  std::array<char, 4> status_text{};
  // Three digits and the terminator fill the array exactly: 42 becomes "042", and 1200 is clamped
  // to "999".
  std::snprintf(status_text.data(), status_text.size(), "%03d", std::clamp(status, 0, 999));
  std::string length_text = content_length ? std::to_string(*content_length) : std::string();
  // HTTP/2 header names are lower case; a handler's own spelling is lowered here.
  std::vector<std::string> lowered;
  std::vector<nghttp2_nv> fields;
  // The three extra are :status, content-length and date.
  fields.reserve(headers.size() + 3);
  // Needed for correctness, not just speed: `fields` holds views into these strings, and a
  // reallocation would move short strings along with their bytes. At most one is added per header,
  // so the reserved room suffices.
  lowered.reserve(headers.size());
  // Pseudo-headers must precede the regular fields.
  fields.push_back(make_nv(":status", std::string_view(status_text.data(), 3)));
  bool has_date = false;
  for (const Header& header : headers) {
    if (is_transport_header(header.name) || !is_writable_header(header)) continue;
    std::string_view name = header.name;
    if (text::has_upper(name)) name = lowered.emplace_back(text::lowered(name));
    // Compared after lowering, so a handler's "Date" also prevents a second one.
    has_date = has_date || name == "date";
    fields.push_back(make_nv(name, header.value));
  }
  if (content_length) fields.push_back(make_nv("content-length", length_text));
  if (!has_date) fields.push_back(make_nv("date", http_date()));

  // nghttp2 copies this struct but not the stream behind it, which read_body uses later, during
  // produce(). Without a provider the head itself ends the stream.
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = Callbacks::read_body;
  // nghttp2 copies the fields before returning.
  nghttp2_submit_response(session_, stream.id, fields.data(), fields.size(),
                          with_body ? &provider : nullptr);
}

// If nothing was deferred, nghttp2 returns an error that can be ignored: the next read_body call
// finds the new bytes anyway.
void H2Session::resume(H2Stream& stream) { nghttp2_session_resume_data(session_, stream.id); }

void H2Session::reset(H2Stream& stream, std::uint32_t error_code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, error_code);
}

void H2Session::close_all() {
  // The streams stay in the map: nghttp2 still points at them until it is deleted.
  for (auto& [id, stream] : streams_) {
    // Skipping closed streams means a second call reports nothing twice. on_stream_closed() runs
    // inside this loop, so it must not cause streams to be added to or erased from the map.
    if (stream->closed) continue;
    stream->closed = true;
    events_.on_stream_closed(*stream);
  }
}

// Callers check `dispatched` first, so a request is handed over once, whether it ended normally or
// ran over a limit.
void H2Session::dispatch(H2Stream& stream) {
  stream.dispatched = true;
  stream.connection_share.release();  // the body is complete (or will not be read)
  // Passes a reference to the map's own shared_ptr; a receiver that needs the stream beyond its
  // closing must copy it.
  events_.on_request(streams_.at(stream.id));
}

}  // namespace quorvane::http::detail

#pragma once
// An HTTP/2 client session over RawClient, driven step by step by the test: GETs, and
// POSTs whose body may be left unfinished or followed by trailers.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http_fixture.hpp"

namespace quorvane::http::test {

// An HTTP/2 client over RawClient, driven step by step by the test.
class H2Client {
 public:
  struct Stream {
    std::string status;
    std::string body;
    bool closed = false;
    std::uint32_t error_code = 0;
  };

  explicit H2Client(std::uint16_t port, bool update_windows = true) : raw_(port) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_no_auto_window_update(option, update_windows ? 0 : 1);
    // Header blocks past 64 KiB are sent too (nghttp2 keeps its own clients below that).
    nghttp2_option_set_max_send_header_block_length(option, 1024 * 1024);
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    flush();
  }
  ~H2Client() { nghttp2_session_del(session_); }

  using Fields = std::vector<std::pair<std::string, std::string>>;

  std::int32_t get(const std::string& path, std::string_view authority = "127.0.0.1") {
    const Fields fields{{":method", "GET"}, {":scheme", "http"}, {":authority", std::string(authority)},
                        {":path", path}};
    const auto nva = as_nv(fields);
    const auto id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    flush();
    return id;
  }

  // A POST whose body is sent as flow control allows; with `end` false the stream
  // stays open after the body (a request that never finishes); `trailers` are sent
  // after the body and end the stream.
  std::int32_t post(const std::string& path, std::string body, bool end = true, Fields trailers = {}) {
    const Fields fields{{":method", "POST"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
    const auto nva = as_nv(fields);
    auto upload = std::make_unique<Upload>(Upload{std::move(body), 0, end, std::move(trailers)});
    nghttp2_data_provider provider{};
    provider.source.ptr = upload.get();
    provider.read_callback = read_upload;
    const auto id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    uploads_.push_back(std::move(upload));
    flush();
    return id;
  }
  void reset(std::int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    flush();
  }
  // Exchanges frames until `done` holds or time runs out.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline || raw_.eof()) return false;
      const std::string bytes = raw_.take(20ms);
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      flush();
    }
    return true;
  }
  Stream& stream(std::int32_t id) { return streams_[id]; }
  void close() { raw_.close(); }
  bool eof() const { return raw_.eof(); }

 private:
  void flush() {
    const std::uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;) {
      raw_.send(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)));
    }
  }
  static H2Client& self(void* user) { return *static_cast<H2Client*>(user); }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                       std::uint8_t, void* user) {
    if (std::string_view((const char*)name, name_size) == ":status") {
      self(user).streams_[frame->hd.stream_id].status.assign((const char*)value, value_size);
    }
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t size, void* user) {
    self(user).streams_[id].body.append((const char*)data, size);
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user) {
    auto& stream = self(user).streams_[id];
    stream.closed = true;
    stream.error_code = error_code;
    return 0;
  }

  struct Upload {
    std::string body;
    std::size_t offset = 0;
    bool end = true;
    Fields trailers;
  };
  static std::vector<nghttp2_nv> as_nv(const Fields& fields) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : fields) {
      nva.push_back(nghttp2_nv{(std::uint8_t*)name.data(), (std::uint8_t*)value.data(), name.size(),
                               value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return nva;
  }
  static ssize_t read_upload(nghttp2_session* session, std::int32_t id, std::uint8_t* buffer, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& upload = *static_cast<Upload*>(source->ptr);
    const std::size_t n = std::min(length, upload.body.size() - upload.offset);
    std::memcpy(buffer, upload.body.data() + upload.offset, n);
    upload.offset += n;
    if (upload.offset < upload.body.size()) return static_cast<ssize_t>(n);
    if (!upload.end) return n == 0 ? ssize_t{NGHTTP2_ERR_DEFERRED} : static_cast<ssize_t>(n);
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!upload.trailers.empty()) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      const auto nva = as_nv(upload.trailers);
      nghttp2_submit_trailer(session, id, nva.data(), nva.size());
    }
    return static_cast<ssize_t>(n);
  }

  RawClient raw_;
  nghttp2_session* session_ = nullptr;
  std::vector<std::unique_ptr<Upload>> uploads_;
  std::map<std::int32_t, Stream> streams_;
};

}  // namespace quorvane::http::test

#pragma once
// One request on its own easy handle. The driver's loop drives the handle and fills
// in the answer through the callbacks; the awaiting side takes results out under
// the mutex and parks a waiter when there is nothing to take yet. Both sides are
// usually the same thread; the mutex keeps a call from another loop correct.

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/http_client.hpp"
#include "client/waiter.hpp"

namespace quorvane::client::detail {

class Driver;

class Transfer {
 public:
  enum class Mode { Whole, Stream };

  Transfer(std::shared_ptr<Driver> driver, Mode mode, PostRequest request);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Builds the easy handle. Fails on a URL that is not absolute http(s) or a header
  // that would break the request framing.
  std::optional<HttpError> prepare(long timeout_ms);
  CURL* easy() const { return easy_; }
  Driver& driver() const { return *driver_; }

  // ---- driver's loop
  void finish(CURLcode code);       // curl reports the transfer done
  void abandon(HttpError error);   // never run, or dropped by a client shutting down
  void release_easy();             // after removal from the multi handle: back to the pool

  // ---- awaiting side, any thread
  void park(std::unique_ptr<Waiter> waiter);
  // Ends the transfer as cancelled. True when it was still running, i.e. the curl
  // driver must still remove it.
  bool cancel();
  bool finished() const;
  // A chunk, the end or the failure is there to take.
  bool chunk_ready() const;
  // Each returns nothing while the awaited step has not happened yet.
  std::optional<std::expected<WholeResponse, HttpError>> take_whole();
  std::optional<std::expected<ResponseHead, HttpError>> take_head();
  // `resume` is set when the consumer drained enough to let a paused transfer go on.
  std::optional<std::expected<std::optional<std::string>, HttpError>> take_chunk(bool& resume);

 private:
  void set_method();  // request_.method on the easy handle (part of prepare)
  static std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* self);
  static int prereq_callback(void* self, char*, char*, int, int);

  void on_header_line(std::string_view line);
  void close_header_block();
  ResponseHead read_head() const;
  std::size_t on_body(const char* data, std::size_t size);
  void deliver_head_locked();
  HttpError describe(CURLcode code) const;
  void notify(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<Driver> driver_;
  const Mode mode_;
  PostRequest request_;
  CURL* easy_ = nullptr;
  CURLU* url_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  // Driver's loop only: whether a header block is being read, the last final one.
  bool block_open_ = false;
  bool request_sent_ = false;  // false while a proxy tunnel is being set up
  std::optional<ResponseHead> final_head_;
  std::string whole_body_;     // Mode::Whole; handed over once done_ is set
  bool whole_too_large_ = false;
  bool body_started_ = false;
  std::atomic<bool> cancelled_{false};

  mutable std::mutex mutex_;
  std::unique_ptr<Waiter> waiter_;
  bool signalled_ = false;     // progress happened while nobody was parked
  bool done_ = false;
  std::optional<HttpError> error_;
  ResponseHead head_;
  bool head_ready_ = false;
  bool head_taken_ = false;
  std::deque<std::string> chunks_;  // Mode::Stream
  std::size_t buffered_ = 0;
  bool paused_ = false;
};

}  // namespace quorvane::client::detail

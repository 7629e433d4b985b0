#include "client/transfer.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "client/curl_client.hpp"
#include "client/curl_driver.hpp"
#include "text/ascii.hpp"

namespace quorvane::client::detail {

// Shared by every stream of the process; only tests read it.
std::atomic<std::size_t> g_high_water{0};

namespace {

void note_buffered(std::size_t bytes) {
  std::size_t seen = g_high_water.load(std::memory_order_relaxed);
  while (bytes > seen && !g_high_water.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
  }
}

// A paused transfer goes on once the consumer has read the buffer down to this.
constexpr std::size_t kResumeBelow = kStreamBufferBytes / 2;

// Failures before any answer arrived, by curl code; everything else is Other.
struct CodeKind {
  CURLcode code;
  HttpError::Kind kind;
};
constexpr std::array<CodeKind, 10> kCodeKinds{{
    {CURLE_URL_MALFORMAT, HttpError::Kind::Url},
    {CURLE_UNSUPPORTED_PROTOCOL, HttpError::Kind::Url},
    {CURLE_COULDNT_RESOLVE_PROXY, HttpError::Kind::Connect},
    {CURLE_COULDNT_RESOLVE_HOST, HttpError::Kind::Connect},
    {CURLE_COULDNT_CONNECT, HttpError::Kind::Connect},
    {CURLE_SSL_CONNECT_ERROR, HttpError::Kind::Connect},
    {CURLE_PEER_FAILED_VERIFICATION, HttpError::Kind::Connect},
    {CURLE_SSL_CACERT_BADFILE, HttpError::Kind::Connect},
    {CURLE_SSL_CERTPROBLEM, HttpError::Kind::Connect},
    {CURLE_OPERATION_TIMEDOUT, HttpError::Kind::Timeout},
}};

using text::has_line_break;
using text::trim;

HttpError url_error(std::string_view detail) {
  return HttpError{HttpError::Kind::Url,
                   std::string(curl_easy_strerror(CURLE_URL_MALFORMAT)) + ": " + std::string(detail)};
}

}  // namespace

Transfer::Transfer(std::shared_ptr<Driver> driver, Mode mode, PostRequest request)
    : driver_(std::move(driver)), mode_(mode), request_(std::move(request)) {}

Transfer::~Transfer() {
  release_easy();
  curl_slist_free_all(header_list_);
  curl_url_cleanup(url_);
}

std::optional<HttpError> Transfer::prepare(long timeout_ms) {
  url_ = driver_->copy_known_url(request_.url);
  const bool known = url_ != nullptr;
  if (!known) url_ = curl_url();
  easy_ = driver_->take_easy();
  if (url_ == nullptr || easy_ == nullptr) {
    return HttpError{HttpError::Kind::Builder, "failed to create a curl handle"};
  }
  if (!known) {
    // Without CURLU_GUESS_SCHEME a URL lacking its scheme is refused, not read as http.
    // CURLU_PATH_AS_IS: dot segments are not resolved, so the path the caller checked
    // is the path sent.
    if (CURLUcode rc = curl_url_set(url_, CURLUPART_URL, request_.url.c_str(), CURLU_PATH_AS_IS);
        rc != CURLUE_OK) {
      return url_error(curl_url_strerror(rc));
    }
    char* scheme = nullptr;
    curl_url_get(url_, CURLUPART_SCHEME, &scheme, 0);
    const std::string scheme_text = scheme != nullptr ? scheme : "";
    curl_free(scheme);
    if (scheme_text != "http" && scheme_text != "https") {
      return HttpError{HttpError::Kind::Url, std::string(curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL)) +
                                                 ": Protocol \"" + scheme_text + "\" not supported"};
    }
    driver_->remember_url(request_.url, url_);
  }

  // Without a type of its own, curl would label a body as a form.
  header_list_ = curl_slist_append(header_list_, request_.content_type.empty()
                                                     ? "Content-Type:"
                                                     : ("Content-Type: " + request_.content_type).c_str());
  for (const auto& [name, value] : request_.headers) {
    if (name.empty() || has_line_break(name) || has_line_break(value) ||
        name.find(':') != std::string::npos) {
      return HttpError{HttpError::Kind::Builder, "invalid header: " + name};
    }
    // "Name;" is curl's spelling of a header sent with an empty value.
    std::string line = name;
    line.append(value.empty() ? ";" : ": ").append(value);
    header_list_ = curl_slist_append(header_list_, line.c_str());
  }
  // Bodies above 1 MiB would otherwise wait for "100 Continue".
  header_list_ = curl_slist_append(header_list_, "Expect:");

  curl_easy_setopt(easy_, CURLOPT_CURLU, url_);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
  set_method();
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::header_callback);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::write_callback);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &Transfer::prereq_callback);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
  driver_->adopt_sockets(easy_);
  driver_->skip_empty_proxy_lookup(easy_);
  return std::nullopt;
}

// POST (the default) and other methods with a body send request_.body; GET and HEAD
// send none.
void Transfer::set_method() {
  const std::string& method = request_.method;
  if (method == "GET") {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (method == "HEAD") {
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    return;
  }
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.body.data());
  if (method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
}

void Transfer::release_easy() {
  if (easy_ != nullptr) driver_->give_back_easy(easy_);
  easy_ = nullptr;
}

// ---------------------------------------------------------------- driver's loop

std::size_t Transfer::header_callback(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  if (transfer->cancelled_.load()) return 0;
  transfer->on_header_line(std::string_view(data, size * count));
  return size * count;
}

std::size_t Transfer::write_callback(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  if (transfer->cancelled_.load()) return 0;
  return transfer->on_body(data, size * count);
}

int Transfer::prereq_callback(void* self, char*, char*, int, int) {
  static_cast<Transfer*>(self)->request_sent_ = true;
  return CURL_PREREQFUNC_OK;
}

// curl hands over each header line; the block's status and headers are read
// through its header API once the blank line ends the block.
void Transfer::on_header_line(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    block_open_ = true;
    return;
  }
  if (!trim(line).empty()) return;  // a header, or a trailer after the body
  if (block_open_) close_header_block();
  block_open_ = false;
}

// Decides whether the block just read is the answer or a step curl goes past:
// an interim 1xx, a proxy's reply to CONNECT, or a redirect curl follows.
void Transfer::close_header_block() {
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || !request_sent_) return;
  curl_header* location = nullptr;
  if (status >= 300 && status < 400 &&
      curl_easy_header(easy_, "location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK &&
      location->value[0] != '\0') {
    request_sent_ = false;  // the next request may again tunnel through a proxy
    return;
  }
  final_head_ = read_head();
  if (mode_ == Mode::Stream) {
    std::unique_lock lock(mutex_);
    deliver_head_locked();
    notify(lock);
  }
}

// The status and headers of the latest response curl has read, names lower-cased.
ResponseHead Transfer::read_head() const {
  ResponseHead head;
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  head.status = static_cast<int>(status);
  curl_header* previous = nullptr;
  while (curl_header* header = curl_easy_nextheader(easy_, CURLH_HEADER, -1, previous)) {
    head.headers.emplace_back(text::lowered(header->name), header->value);
    previous = header;
  }
  return head;
}

std::size_t Transfer::on_body(const char* data, std::size_t size) {
  body_started_ = true;
  if (mode_ == Mode::Whole) {
    if (size > kMaxWholeBody - whole_body_.size()) {
      whole_too_large_ = true;
      return 0;  // curl stops the transfer (a write error), reported as too large
    }
    whole_body_.append(data, size);
    return size;
  }
  std::unique_lock lock(mutex_);
  if (done_) return 0;
  if (!head_ready_) deliver_head_locked();
  if (buffered_ > 0 && buffered_ + size > kStreamBufferBytes) {
    paused_ = true;  // curl keeps this piece and hands it over again after CURLPAUSE_CONT
    return CURL_WRITEFUNC_PAUSE;
  }
  chunks_.emplace_back(data, size);
  buffered_ += size;
  note_buffered(buffered_);
  notify(lock);
  return size;
}

void Transfer::deliver_head_locked() {
  if (head_ready_) return;
  if (final_head_) {
    head_ = std::move(*final_head_);
    final_head_.reset();
  } else if (easy_ != nullptr) {
    head_ = read_head();  // body bytes without a readable final header block
  }
  head_ready_ = true;
}

void Transfer::finish(CURLcode code) {
  std::unique_lock lock(mutex_);
  if (done_) return;
  done_ = true;
  if (whole_too_large_) {
    error_ = body_too_large(kMaxWholeBody);
  } else if (code != CURLE_OK) {
    error_ = describe(code);
  } else {
    deliver_head_locked();
  }
  notify(lock);
}

void Transfer::abandon(HttpError error) {
  std::unique_lock lock(mutex_);
  if (done_) return;
  done_ = true;
  error_ = std::move(error);
  notify(lock);
}

HttpError Transfer::describe(CURLcode code) const {
  const std::string_view summary = curl_easy_strerror(code);
  std::string message(summary);
  std::string_view detail = trim(error_buffer_);
  if (!detail.empty()) message.append(": ").append(detail);
  // curl ends some details with its summary again ("... after 0 ms: Couldn't connect
  // to server"); the system's reason ("Connection refused") says more.
  long os_error = 0;
  if (easy_ != nullptr) curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_error);
  if (os_error != 0 && detail.ends_with(summary) && detail.size() > summary.size()) {
    message.resize(message.size() - summary.size());
    message.append(std::system_category().message(static_cast<int>(os_error)));
  }
  HttpError::Kind kind = HttpError::Kind::Other;
  const bool answered = mode_ == Mode::Stream ? head_ready_ : (final_head_.has_value() || body_started_);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    kind = HttpError::Kind::Timeout;
  } else if (answered) {
    kind = HttpError::Kind::Body;
  } else {
    for (const CodeKind& entry : kCodeKinds) {
      if (entry.code == code) kind = entry.kind;
    }
  }
  return HttpError{kind, std::move(message)};
}

// Wakes the parked waiter, or remembers that there is news for the next one.
void Transfer::notify(std::unique_lock<std::mutex>& lock) {
  std::unique_ptr<Waiter> waiter = std::move(waiter_);
  if (!waiter) {
    signalled_ = true;
    return;
  }
  lock.unlock();
  waiter->complete();
}

// ---------------------------------------------------------------- awaiting side

void Transfer::park(std::unique_ptr<Waiter> waiter) {
  std::unique_lock lock(mutex_);
  if (!signalled_) {
    waiter_ = std::move(waiter);
    return;
  }
  signalled_ = false;
  lock.unlock();
  waiter->complete();
}

bool Transfer::cancel() {
  cancelled_.store(true);
  std::unique_lock lock(mutex_);
  if (done_) return false;
  done_ = true;
  error_ = HttpError{HttpError::Kind::Cancelled, "the request was cancelled"};
  notify(lock);
  return true;
}

bool Transfer::finished() const {
  std::lock_guard lock(mutex_);
  return done_;
}

bool Transfer::chunk_ready() const {
  std::lock_guard lock(mutex_);
  return !chunks_.empty() || done_;
}

std::optional<std::expected<WholeResponse, HttpError>> Transfer::take_whole() {
  std::lock_guard lock(mutex_);
  if (!done_) return std::nullopt;
  if (error_) return std::unexpected(*error_);
  return WholeResponse{std::move(head_), std::move(whole_body_)};
}

std::optional<std::expected<ResponseHead, HttpError>> Transfer::take_head() {
  std::lock_guard lock(mutex_);
  if (head_ready_ && !head_taken_) {
    head_taken_ = true;
    return std::move(head_);
  }
  if (done_ && error_) return std::unexpected(*error_);
  return std::nullopt;
}

std::optional<std::expected<std::optional<std::string>, HttpError>> Transfer::take_chunk(bool& resume) {
  std::lock_guard lock(mutex_);
  if (!chunks_.empty()) {
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    buffered_ -= chunk.size();
    if (paused_ && buffered_ <= kResumeBelow && !done_) {
      paused_ = false;
      resume = true;
    }
    return std::optional<std::string>(std::move(chunk));
  }
  if (!done_) return std::nullopt;
  if (error_) return std::unexpected(*error_);
  return std::optional<std::string>();
}

}  // namespace quorvane::client::detail

namespace quorvane::client {

std::size_t stream_buffer_high_water() { return detail::g_high_water.load(); }
void reset_stream_buffer_high_water() { detail::g_high_water.store(0); }

}  // namespace quorvane::client

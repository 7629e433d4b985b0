// The libcurl implementation of HttpClient: each call becomes a Transfer that the
// client's driver runs on the calling coroutine's event loop; the coroutine parks
// until the transfer reports progress and resumes on its own executor.

#include "client/http_client.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <charconv>
#include <climits>
#include <mutex>

#include "client/curl_driver.hpp"
#include "client/transfer.hpp"
#include "text/ascii.hpp"

namespace quorvane::client {
namespace {

namespace asio = boost::asio;
using detail::Driver;
using detail::Transfer;

// curl reads 0 as "no limit"; here 0 is a limit of zero, handled before curl sees it.
long timeout_millis(std::chrono::seconds timeout) {
  // A negative timeout counts as zero, and start() answers zero with an immediate timeout error.
  if (timeout.count() <= 0) return 0;
  // Tested before multiplying, so the product cannot overflow: 120 s becomes 120000, while
  // anything above LONG_MAX / 1000 seconds is clamped.
  if (timeout.count() > LONG_MAX / 1000) return LONG_MAX;
  return static_cast<long>(timeout.count() * 1000);
}

// No transfer runs in this case, so the error is assembled by hand in the "summary: detail" shape
// that Transfer::describe() gives a real timeout.
HttpError zero_timeout_error() {
  return HttpError{HttpError::Kind::Timeout,
                   std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                       ": Operation timed out after 0 milliseconds with 0 bytes received"};
}

// Transfer::cancel() records the Cancelled error and wakes the waiter itself. It returns true only
// for the call that ends the transfer, so the driver gets at most one Cancel from here, and none
// for a transfer that had already finished.
void cancel_transfer(const std::shared_ptr<Transfer>& transfer) {
  if (transfer->cancel()) transfer->driver().post(Driver::Op::Cancel, transfer);
}

// The io_context a coroutine runs on (its executor may be a strand of it).
asio::io_context* loop_of(const asio::any_io_executor& executor) {
  using Plain = asio::io_context::executor_type;
  if (const auto* plain = executor.target<Plain>()) return &plain->context();
  if (const auto* strand = executor.target<asio::strand<Plain>>()) return &strand->get_inner_executor().context();
  // A strand made from a type-erased executor hides the real one a level deeper, hence the
  // recursion. target() matches exact types only, so any other executor, such as a thread pool's,
  // ends at nullptr and start() refuses it.
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return loop_of(strand->get_inner_executor());
  }
  return nullptr;
}

// Waits for the transfer's next piece of progress. A cancelled caller cancels the
// transfer; the caller then finds it ended as Cancelled.
asio::awaitable<void> await_progress(std::shared_ptr<Transfer> transfer) {
  const auto state = co_await asio::this_coro::cancellation_state;
  // Checked before parking, because a cancellation that has already happened would not be
  // signalled again to a wait that begins now.
  if (state.cancelled() != asio::cancellation_type::none) {
    cancel_transfer(transfer);
    co_return;
  }
  try {
    // Progress made between the caller's last take and this wait is not lost: Transfer::notify()
    // leaves signalled_ set and park() then completes at once. Such a wake-up may be about news
    // already taken, so callers must loop and take again.
    co_await detail::async_park(transfer, &cancel_transfer, asio::use_awaitable);
  } catch (const boost::system::system_error&) {
    cancel_transfer(transfer);  // the awaiting frame refused to suspend: it was cancelled
  }
}

// Builds and starts a transfer on the caller's loop; the error when it cannot even start.
std::expected<std::shared_ptr<Transfer>, HttpError> start(const std::shared_ptr<Driver>& driver,
                                                          const asio::any_io_executor& executor,
                                                          Transfer::Mode mode, PostRequest request,
                                                          long timeout_ms) {
  asio::io_context* loop = loop_of(executor);
  if (loop == nullptr) {
    return std::unexpected(HttpError{HttpError::Kind::Other, "the HTTP client runs only on an io_context"});
  }
  auto transfer = std::make_shared<Transfer>(driver, mode, std::move(request));
  if (auto error = transfer->prepare(timeout_ms)) return std::unexpected(std::move(*error));
  // Comes after prepare(), so a bad URL or header is reported as such even with a zero limit, and
  // before add(), because curl would run the transfer with no limit at all.
  if (timeout_ms == 0) return std::unexpected(zero_timeout_error());
  if (!driver->add(transfer, *loop)) {
    return std::unexpected(detail::shut_down_error());
  }
  return transfer;
}

class CurlChunkSource final : public ChunkSource {
 public:
  explicit CurlChunkSource(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
  // Harmless after a normal end, since cancelling a finished transfer does nothing.
  ~CurlChunkSource() override { cancel_transfer(transfer_); }

  asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next() override {
    return next_chunk(transfer_);
  }
  bool ready() const override { return transfer_->chunk_ready(); }

 private:
  // Static, with the transfer held by value in the coroutine frame, so a pending read never
  // touches the source object. If the source is destroyed meanwhile, the read still gets the
  // chunks already buffered and then the Cancelled error.
  static asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next_chunk(
      std::shared_ptr<Transfer> transfer) {
    for (;;) {
      bool resume = false;
      auto chunk = transfer->take_chunk(resume);
      // take_chunk() sets resume when this read brings a paused transfer's buffer down to half its
      // limit. Without the post the transfer would stay paused and later reads would wait for data
      // that never comes.
      if (resume) transfer->driver().post(Driver::Op::Resume, transfer);
      // The outer optional is empty while there is nothing to report. Inside it are a chunk,
      // std::nullopt for the end, or the error.
      if (chunk) co_return std::move(*chunk);
      co_await await_progress(transfer);
    }
  }

  std::shared_ptr<Transfer> transfer_;
};

asio::awaitable<std::expected<WholeResponse, HttpError>> run_post(std::shared_ptr<Driver> driver,
                                                                  PostRequest request, long timeout_ms) {
  auto transfer = start(driver, co_await asio::this_coro::executor, Transfer::Mode::Whole,
                        std::move(request), timeout_ms);
  if (!transfer) co_return std::unexpected(std::move(transfer.error()));
  for (;;) {
    if (auto whole = (*transfer)->take_whole()) co_return std::move(*whole);
    co_await await_progress(*transfer);
  }
}

asio::awaitable<std::expected<StreamResponse, HttpError>> run_stream(std::shared_ptr<Driver> driver,
                                                                     PostRequest request, long timeout_ms) {
  auto transfer = start(driver, co_await asio::this_coro::executor, Transfer::Mode::Stream,
                        std::move(request), timeout_ms);
  if (!transfer) co_return std::unexpected(std::move(transfer.error()));
  // From here on, leaving early (error, cancellation, exception) stops the transfer.
  auto body = std::make_unique<CurlChunkSource>(*transfer);
  for (;;) {
    // A head that has arrived is handed out even if the transfer has failed since; that failure
    // then comes from the body's next().
    if (auto head = (*transfer)->take_head()) {
      if (!*head) co_return std::unexpected(std::move(head->error()));
      co_return StreamResponse{std::move(**head), std::move(body)};
    }
    co_await await_progress(*transfer);
  }
}

class CurlClient final : public HttpClient {
 public:
  CurlClient(std::shared_ptr<Driver> driver, long timeout_ms)
      : driver_(std::move(driver)), timeout_ms_(timeout_ms) {}
  // Dropping the reference would not be enough: running coroutines and their transfers share
  // ownership of the driver.
  ~CurlClient() override { driver_->stop(); }

  // The coroutines hold what they need by value, so they may outlive the client.
  asio::awaitable<std::expected<WholeResponse, HttpError>> post(PostRequest request) override {
    return run_post(driver_, std::move(request), timeout_ms_);
  }
  asio::awaitable<std::expected<StreamResponse, HttpError>> stream(PostRequest request) override {
    return run_stream(driver_, std::move(request), timeout_ms_);
  }

 private:
  std::shared_ptr<Driver> driver_;
  long timeout_ms_;
};

}  // namespace

// The first match wins when a name repeats. The view points into this head's own storage, so it
// must not outlive the head or a change to its headers.
std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::size_t> ResponseHead::declared_length() const {
  const bool bodiless = status < 200 || status == 204 || status == 304;
  if (bodiless || header("transfer-encoding")) return std::nullopt;
  const auto value = header("content-length");
  if (!value) return std::nullopt;
  std::size_t length = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  // The whole value must be digits that fit: "12abc" stops short of the end, "" and "-1" do not
  // parse, and an overflowing number sets ec.
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

asio::awaitable<std::expected<std::string, HttpError>> read_to_end(std::unique_ptr<ChunkSource> body,
                                                                 std::size_t max_bytes,
                                                                 std::optional<std::size_t> declared_length) {
  std::string text;
  if (declared_length) {
    // Refused before reserve(), so an announced size cannot cause an allocation beyond the limit.
    if (*declared_length > max_bytes) co_return std::unexpected(body_too_large(max_bytes));
    text.reserve(*declared_length);
  }
  for (;;) {
    auto chunk = co_await body->next();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) co_return text;
    // text never exceeds max_bytes, so the subtraction cannot wrap, whereas adding the sizes could
    // with the SIZE_MAX default. With a limit of 10 and 8 bytes read, a chunk of 2 fits and one of
    // 3 fails.
    if ((*chunk)->size() > max_bytes - text.size()) co_return std::unexpected(body_too_large(max_bytes));
    text.append(**chunk);
  }
}

namespace {
// Shared by the builder and the test below, which must agree on it: kind Body also covers
// transfers that broke after the answer began, so only this prefix tells the two apart.
constexpr std::string_view kTooLarge = "Response body exceeds ";
}  // namespace

HttpError body_too_large(std::size_t max_bytes) {
  return HttpError{HttpError::Kind::Body, std::string(kTooLarge) + std::to_string(max_bytes) + " bytes"};
}

bool is_body_too_large(const HttpError& error) {
  return error.kind == HttpError::Kind::Body && error.message.starts_with(kTooLarge);
}

std::expected<std::shared_ptr<HttpClient>, HttpError> make_curl_client(ClientOptions options) {
  static std::once_flag global_init;
  static CURLcode init_result = CURLE_OK;
  // Runs once per process, whichever thread comes first. The result is kept, so a failed
  // initialisation is reported to every later caller and not retried.
  std::call_once(global_init, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_result != CURLE_OK) {
    return std::unexpected(HttpError{HttpError::Kind::Builder, curl_easy_strerror(init_result)});
  }
  auto driver = Driver::start();
  if (!driver) return std::unexpected(std::move(driver.error()));
  return std::make_shared<CurlClient>(std::move(*driver), timeout_millis(options.timeout));
}

}  // namespace quorvane::client

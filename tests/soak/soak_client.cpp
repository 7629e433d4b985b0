#include "soak/soak_client.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>
#include <utility>

#include "support/fake_server.hpp"

namespace quorvane::soak {
namespace {

using Clock = std::chrono::steady_clock;
// Limits only the stored failure texts; the failure counter goes on beyond it.
constexpr std::size_t kKeptFailures = 20;

// Header names may come in any case, and HTTP/2 sends them in lower case. The casts matter because
// std::tolower is undefined for negative char values.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return std::string(text);
}

// One transfer: the easy handle, its request and what came back.
struct Transfer {
  std::size_t index = 0;
  RequestSpec spec;
  Reply reply;
  CURL* easy = nullptr;
  // libcurl uses this list without copying it, so the destructor frees it only after the handle.
  curl_slist* headers = nullptr;
  Clock::time_point started;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Dropping the earlier values keeps headers of an interim response out of the final reply.
  if (line.starts_with("HTTP/")) {  // a new head (after 100 Continue, say)
    transfer->reply.content_type.clear();
    transfer->reply.request_id.clear();
  } else if (starts_with_nocase(line, "content-type:")) {
    // 13 is the length of "content-type:", and 22 below that of the request id name with its
    // colon. The rest still has its leading space and CRLF, which trimmed removes.
    transfer->reply.content_type = trimmed(line.substr(13));
  } else if (starts_with_nocase(line, "x-quorvane-request-id:")) {
    transfer->reply.request_id = trimmed(line.substr(22));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  Reply& reply = transfer->reply;
  const std::size_t n = size * count;
  if (transfer->spec.count_only) {
    for (std::size_t i = 0; i < n && reply.filler_ok; ++i) {
      // body_bytes is still the offset of this chunk's first byte, as it grows only further down.
      // After 1000 bytes, data[0] is compared with filler byte 1000. The loop stops at the first
      // mismatch, and the flag stays false.
      reply.filler_ok = data[i] == testing::FakeServer::filler_byte(reply.body_bytes + i);
    }
    // Large answers are only counted, but an error body in their place must stay readable.
    constexpr std::size_t kKeptPrefix = 4096;
    // Fills up to the limit exactly: with 4000 bytes kept, a chunk of 1000 adds 96.
    if (reply.body.size() < kKeptPrefix) reply.body.append(data, std::min(n, kKeptPrefix - reply.body.size()));
  } else {
    reply.body.append(data, n);
  }
  reply.body_bytes += n;
  // Checked per chunk, so body_bytes can end above the threshold. Zero switches the abort off.
  if (transfer->spec.abort_after > 0 && reply.body_bytes >= transfer->spec.abort_after) {
    reply.aborted_by_client = true;
    return 0;  // CURLE_WRITE_ERROR: curl drops the connection (HTTP/1.1) or resets the stream (h2)
  }
  return n;
}

void prepare(Transfer& transfer) {
  const RequestSpec& spec = transfer.spec;
  CURL* easy = curl_easy_init();
  transfer.easy = easy;
  curl_easy_setopt(easy, CURLOPT_URL, spec.url.c_str());
  if (spec.path_as_is) curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, spec.timeout_ms);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   spec.h2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  if (spec.h2) {
    // curl 7.88 fails a second transfer on a reused h2c prior-knowledge connection with
    // CURLE_HTTP2 before sending anything (fixed in curl 8): one connection per h2c request.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  transfer.headers = curl_slist_append(transfer.headers, "Expect:");
  for (const std::string& header : spec.headers) transfer.headers = curl_slist_append(transfer.headers, header.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers);
  if (!spec.get) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, spec.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(spec.body.size()));
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
  transfer.started = Clock::now();
}

void finish(Transfer& transfer, CURLcode code) {
  transfer.reply.code = code;
  // The status stays 0 when no response arrived, so the curl code has to be read with it.
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &transfer.reply.status);
  transfer.reply.seconds = std::chrono::duration<double>(Clock::now() - transfer.started).count();
}

}  // namespace

std::string describe(const Reply& reply) {
  std::string text = "status " + std::to_string(reply.status) + ", curl " + std::to_string(reply.code) + " (" +
                     curl_easy_strerror(reply.code) + "), content-type '" + reply.content_type + "', " +
                     std::to_string(reply.body_bytes) + " body bytes";
  if (!reply.body.empty()) text += ": " + reply.body.substr(0, 200);
  return text;
}

Reply perform(const RequestSpec& spec) {
  Transfer transfer;
  transfer.spec = spec;
  prepare(transfer);
  finish(transfer, curl_easy_perform(transfer.easy));
  return std::move(transfer.reply);
}

// Keeps up to `concurrency` transfers going until `count` have been started and finished. After
// the deadline nothing new starts, but running transfers get 60 more seconds: with a deadline of
// 30 s the loop gives up after 90 s. `make` and `check` run on the calling thread, `check` once
// per completed transfer, in order of completion.
RunFigures run_many(std::size_t count, std::size_t concurrency,
                    const std::function<RequestSpec(std::size_t)>& make,
                    const std::function<std::optional<std::string>(std::size_t, const Reply&)>& check,
                    std::chrono::seconds deadline) {
  RunFigures figures;
  const auto begin = Clock::now();
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  std::vector<std::unique_ptr<Transfer>> running;
  // Appends rather than concatenates temporaries: g++ 12 -O3 warns (-Wrestrict) on "#" + string.
  auto fail = [&figures](std::size_t index, std::string_view text) {
    ++figures.failed;
    if (figures.first_failures.size() >= kKeptFailures) return;
    std::string line = "#";
    line.append(std::to_string(index)).append(": ").append(text);
    figures.first_failures.push_back(std::move(line));
  };
  for (;;) {
    const bool late = Clock::now() - begin > deadline;
    figures.deadline_hit = figures.deadline_hit || late;
    while (!late && running.size() < concurrency && figures.started < count) {
      auto transfer = std::make_unique<Transfer>();
      transfer->index = figures.started++;
      transfer->spec = make(transfer->index);
      prepare(*transfer);
      curl_multi_add_handle(multi, transfer->easy);
      running.push_back(std::move(transfer));
    }
    if (running.empty() || (late && Clock::now() - begin > deadline + std::chrono::seconds(60))) break;
    int active = 0;
    curl_multi_perform(multi, &active);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* done = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &done);
      // The result is read before the handle is removed, because removal invalidates the message.
      finish(*done, message->data.result);
      curl_multi_remove_handle(multi, done->easy);
      ++figures.completed;
      if (auto failure = check(done->index, done->reply)) fail(done->index, *failure);
      // Destroys the Transfer and its handle, so `done` must not be used after this.
      std::erase_if(running, [done](const auto& t) { return t.get() == done; });
    }
    // Sleeps until there is socket activity, at most 100 ms, which avoids spinning and still lets
    // the deadline be noticed.
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  // Leftovers count as failed but not as completed, and `check` never sees them.
  for (auto& transfer : running) {
    curl_multi_remove_handle(multi, transfer->easy);
    fail(transfer->index, "still running at the deadline");
  }
  running.clear();
  curl_multi_cleanup(multi);
  figures.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  return figures;
}

}  // namespace quorvane::soak

#include "client/curl_driver.hpp"

#include <system_error>

#include "client/transfer.hpp"

namespace quorvane::client::detail {
namespace {

// Upper bound of one wait; curl shortens it to its own next timeout.
constexpr int kPollMillis = 1000;

}  // namespace

std::expected<std::shared_ptr<Driver>, HttpError> Driver::start() {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    return std::unexpected(HttpError{HttpError::Kind::Builder, "failed to create the curl multi handle"});
  }
  // Parallel requests to one host open parallel connections instead of queueing.
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 0L);
  std::shared_ptr<Driver> driver(new Driver(multi));
  try {
    driver->thread_ = std::thread([raw = driver.get()] { raw->run(); });
  } catch (const std::system_error& error) {
    return std::unexpected(HttpError{HttpError::Kind::Builder,
                                     std::string("failed to start the client thread: ") + error.what()});
  }
  return driver;
}

Driver::~Driver() {
  stop();
  curl_multi_cleanup(multi_);
}

bool Driver::post(Command command) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    commands_.push_back(std::move(command));
  }
  curl_multi_wakeup(multi_);
  return true;
}

void Driver::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // the last owner let go on the curl thread itself
    } else {
      thread_.join();
    }
  }
}

void Driver::run() {
  std::vector<Command> batch;
  for (;;) {
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      batch.swap(commands_);
      stopping = stopping_;
    }
    if (stopping) {
      shut_down(batch);
      return;
    }
    for (const Command& command : batch) execute(command);
    batch.clear();
    int running = 0;
    curl_multi_perform(multi_, &running);
    collect_finished();
    curl_multi_poll(multi_, nullptr, 0, kPollMillis, nullptr);
  }
}

void Driver::execute(const Command& command) {
  Transfer& transfer = *command.transfer;
  if (command.op == Op::Add) {
    if (transfer.finished()) {  // cancelled before it started
      transfer.release_easy();
      return;
    }
    if (curl_multi_add_handle(multi_, transfer.easy()) != CURLM_OK) {
      transfer.abandon(HttpError{HttpError::Kind::Other, "failed to start the transfer"});
      transfer.release_easy();
      return;
    }
    active_.emplace(transfer.easy(), command.transfer);
    return;
  }
  auto found = active_.find(transfer.easy());
  if (found == active_.end() || found->second != command.transfer) return;  // already finished
  if (command.op == Op::Resume) {
    curl_easy_pause(transfer.easy(), CURLPAUSE_CONT);
    return;
  }
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(multi_, transfer.easy());
  transfer.release_easy();
  active_.erase(found);
}

void Driver::collect_finished() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    const CURLcode result = message->data.result;
    auto found = active_.find(easy);
    if (found == active_.end()) continue;
    std::shared_ptr<Transfer> transfer = std::move(found->second);
    active_.erase(found);
    curl_multi_remove_handle(multi_, easy);
    transfer->finish(result);
    transfer->release_easy();
  }
}

void Driver::shut_down(std::vector<Command>& pending) {
  const HttpError gone{HttpError::Kind::Cancelled, "the HTTP client was shut down"};
  for (;;) {
    for (const Command& command : pending) {
      if (command.op != Op::Add) continue;
      command.transfer->abandon(gone);
      command.transfer->release_easy();
    }
    pending.clear();
    std::lock_guard lock(mutex_);
    if (commands_.empty()) break;
    pending.swap(commands_);
  }
  for (auto& [easy, transfer] : active_) {
    curl_multi_remove_handle(multi_, easy);
    transfer->abandon(gone);
    transfer->release_easy();
  }
  active_.clear();
}

}  // namespace quorvane::client::detail

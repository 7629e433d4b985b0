#include "client/curl_driver.hpp"

#include <poll.h>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <utility>

#include "client/loop_service.hpp"
#include "client/transfer.hpp"

namespace quorvane::client::detail {
namespace {

namespace asio = boost::asio;

// Reset easy handles kept for the next transfers of one pool.
constexpr std::size_t kIdleEasyHandles = 32;
// Readiness found by poll() in a row before the driver relies on the reactor alone.
constexpr int kMaxPolledRounds = 64;

const HttpError& shut_down_error() {
  static const HttpError kError{HttpError::Kind::Cancelled, "the HTTP client was shut down"};
  return kError;
}

}  // namespace

std::expected<std::shared_ptr<Driver>, HttpError> Driver::start() {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    return std::unexpected(HttpError{HttpError::Kind::Builder, "failed to create the curl multi handle"});
  }
  std::shared_ptr<Driver> driver(new Driver(multi));
  // Parallel requests to one host open parallel connections instead of queueing.
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 0L);
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Driver::socket_callback);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, driver.get());
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Driver::timer_callback);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, driver.get());
  return driver;
}

// Only a homeless driver dies (a home keeps its drivers alive), so no socket or timer
// of any loop is left to release here.
Driver::~Driver() {
  std::lock_guard lock(mutex_);
  curl_multi_cleanup(multi_);
  for (CURL* easy : idle_easy_) curl_easy_cleanup(easy);
}

bool Driver::add(std::shared_ptr<Transfer> transfer, asio::io_context& loop) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  if (loop_ != &loop && (loop_ == nullptr || (active_.empty() && queued_.empty()))) {
    if (loop_ != nullptr) unbind_locked(shut_down_error());
    bind_locked(loop);
  }
  Command command{Op::Add, std::move(transfer)};
  if (on_home_thread_locked()) {
    execute_locked(command);
  } else {
    post_to_home_locked(std::move(command));
  }
  return true;
}

void Driver::post(Op op, std::shared_ptr<Transfer> transfer) {
  std::lock_guard lock(mutex_);
  if (loop_ == nullptr) return;
  Command command{op, std::move(transfer)};
  if (on_home_thread_locked()) {
    execute_locked(command);
  } else {
    post_to_home_locked(std::move(command));
  }
}

void Driver::stop() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  if (loop_ == nullptr) return;
  if (on_home_thread_locked()) {
    unbind_locked(shut_down_error());
    return;
  }
  asio::post(*loop_, [self = shared_from_this()] {
    std::lock_guard lock(self->mutex_);
    if (self->loop_ != nullptr) self->unbind_locked(shut_down_error());
  });
}

CURL* Driver::take_easy() {
  {
    std::lock_guard lock(pool_mutex_);
    if (!idle_easy_.empty()) {
      CURL* easy = idle_easy_.back();
      idle_easy_.pop_back();
      return easy;
    }
  }
  return curl_easy_init();
}

void Driver::give_back_easy(CURL* easy) {
  curl_easy_reset(easy);
  {
    std::lock_guard lock(pool_mutex_);
    if (idle_easy_.size() < kIdleEasyHandles) {
      idle_easy_.push_back(easy);
      return;
    }
  }
  curl_easy_cleanup(easy);
}

// ---------------------------------------------------------------- home

void Driver::bind_locked(asio::io_context& loop) {
  home_ = &asio::use_service<LoopService>(loop);
  loop_ = &loop;
  timer_ = std::make_shared<asio::steady_timer>(loop);
  timer_armed_ = false;
  wanted_.reset();
  kick_posted_ = false;
  ++timer_generation_;
  home_->attach(shared_from_this());
}

void Driver::unbind_locked(const HttpError& reason) {
  fail_all_locked(reason);
  for (auto& [fd, watch] : watches_) {
    watch->wanted = 0;
    watch->descriptor.release();  // curl closes the descriptor itself
  }
  watches_.clear();
  ++timer_generation_;
  if (timer_) timer_->cancel();
  timer_.reset();
  timer_armed_ = false;
  wanted_.reset();
  kick_posted_ = false;
  LoopService* home = std::exchange(home_, nullptr);
  loop_ = nullptr;
  run_posted_ = false;
  if (home != nullptr) home->detach(this);
}

bool Driver::on_home_thread_locked() const {
  return loop_ != nullptr && loop_->get_executor().running_in_this_thread();
}

void Driver::post_to_home_locked(Command command) {
  queued_.push_back(std::move(command));
  if (run_posted_) return;
  run_posted_ = true;
  asio::post(*loop_, [self = shared_from_this(), loop = loop_] { self->run_queued(loop); });
}

void Driver::run_queued(const asio::io_context* loop) {
  std::lock_guard lock(mutex_);
  if (loop != loop_) return;  // posted to an earlier home: the current one has its own
  run_posted_ = false;
  std::vector<Command> batch;
  batch.swap(queued_);
  for (const Command& command : batch) execute_locked(command);
}

void Driver::execute_locked(const Command& command) {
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

void Driver::collect_finished_locked() {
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

void Driver::fail_all_locked(const HttpError& reason) {
  for (const Command& command : queued_) {
    if (command.op != Op::Add) continue;
    command.transfer->abandon(reason);
    command.transfer->release_easy();
  }
  queued_.clear();
  auto active = std::move(active_);
  active_.clear();
  for (auto& [easy, transfer] : active) {
    curl_multi_remove_handle(multi_, easy);
    transfer->abandon(reason);
    transfer->release_easy();
  }
}

// ---------------------------------------------------------------- sockets and timer

void Driver::socket_action_locked(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  collect_finished_locked();
}

// The reactor reports readiness as edges: a wait started after the socket became
// ready would never complete. So every wait is followed by a look with poll(), and
// readiness already there is acted on at once.
void Driver::arm_locked(const std::shared_ptr<Watch>& watch) {
  auto self = shared_from_this();
  if ((watch->wanted & CURL_POLL_IN) != 0 && !watch->reading) {
    watch->reading = true;
    watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                 [self, watch](boost::system::error_code ec) {
                                   self->on_wait(watch, CURL_CSELECT_IN, ec);
                                 });
  }
  if ((watch->wanted & CURL_POLL_OUT) != 0 && !watch->writing) {
    watch->writing = true;
    watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                 [self, watch](boost::system::error_code ec) {
                                   self->on_wait(watch, CURL_CSELECT_OUT, ec);
                                 });
  }
  if (watch->polled_rounds >= kMaxPolledRounds) return;
  pollfd probe{watch->fd, 0, 0};
  if ((watch->wanted & CURL_POLL_IN) != 0) probe.events |= POLLIN;
  if ((watch->wanted & CURL_POLL_OUT) != 0) probe.events |= POLLOUT;
  if (::poll(&probe, 1, 0) <= 0) return;
  int events = 0;
  if ((probe.revents & (POLLIN | POLLHUP | POLLERR)) != 0) events |= CURL_CSELECT_IN;
  if ((probe.revents & POLLOUT) != 0) events |= CURL_CSELECT_OUT;
  if ((probe.revents & POLLERR) != 0) events |= CURL_CSELECT_ERR;
  ++watch->polled_rounds;
  asio::post(*loop_, [self, watch, events] { self->on_ready(watch, events); });
}

void Driver::on_wait(const std::shared_ptr<Watch>& watch, int event, boost::system::error_code ec) {
  std::lock_guard lock(mutex_);
  (event == CURL_CSELECT_IN ? watch->reading : watch->writing) = false;
  if (ec) return;  // released, or the home is going away
  watch->polled_rounds = 0;
  act_locked(watch, event);
}

void Driver::on_ready(const std::shared_ptr<Watch>& watch, int events) {
  std::lock_guard lock(mutex_);
  act_locked(watch, events);
}

void Driver::act_locked(const std::shared_ptr<Watch>& watch, int events) {
  auto found = watches_.find(watch->fd);
  if (found == watches_.end() || found->second != watch) return;  // curl let go of it
  socket_action_locked(watch->fd, events);
  found = watches_.find(watch->fd);
  if (found != watches_.end() && found->second == watch) arm_locked(watch);
}

void Driver::on_timer_locked(std::uint64_t generation) {
  if (generation != timer_generation_ || loop_ == nullptr) return;
  socket_action_locked(CURL_SOCKET_TIMEOUT, 0);
}

int Driver::socket_callback(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* driver = static_cast<Driver*>(self);
  auto found = driver->watches_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (found != driver->watches_.end()) {
      found->second->wanted = 0;
      found->second->descriptor.release();
      driver->watches_.erase(found);
    }
    return 0;
  }
  if (driver->loop_ == nullptr) return -1;
  std::shared_ptr<Watch> watch;
  if (found != driver->watches_.end()) {
    watch = found->second;
  } else {
    try {
      watch = std::make_shared<Watch>(*driver->loop_, fd);
    } catch (const boost::system::system_error&) {
      return -1;  // the reactor refused the descriptor: curl fails the transfer
    }
    driver->watches_.emplace(fd, watch);
  }
  watch->wanted = what;
  driver->arm_locked(watch);
  return 0;
}

// curl replaces its wake-up time with every call, and names a time only once.
// Setting the loop's timer costs a system call, so the timer is moved only to an
// earlier time; when it fires before the time curl wants now, it is set again for
// that time. "None" cancels it, so that an idle driver does not keep its loop busy.
int Driver::timer_callback(CURLM*, long timeout_ms, void* self) {
  auto* driver = static_cast<Driver*>(self);
  if (!driver->timer_) return 0;
  if (timeout_ms < 0) {
    driver->wanted_.reset();
    if (driver->timer_armed_) driver->timer_->cancel();
    driver->timer_armed_ = false;
    return 0;
  }
  if (timeout_ms == 0) {  // at once, but not from inside this callback
    driver->wanted_.reset();
    if (driver->kick_posted_) return 0;
    driver->kick_posted_ = true;
    asio::post(*driver->loop_, [self = driver->shared_from_this(), generation = driver->timer_generation_] {
      std::lock_guard lock(self->mutex_);
      self->kick_posted_ = false;
      self->on_timer_locked(generation);
    });
    return 0;
  }
  driver->wanted_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  if (!driver->timer_armed_ || driver->timer_deadline_ > *driver->wanted_) driver->arm_timer_locked();
  return 0;
}

void Driver::arm_timer_locked() {
  timer_armed_ = true;
  timer_deadline_ = *wanted_;
  timer_->expires_at(timer_deadline_);
  timer_->async_wait([weak = weak_from_this(), generation = timer_generation_](boost::system::error_code ec) {
    if (ec) return;  // moved to an earlier time, or the home is going away
    auto strong = weak.lock();
    if (!strong) return;
    std::lock_guard lock(strong->mutex_);
    if (generation != strong->timer_generation_) return;
    strong->timer_armed_ = false;
    if (!strong->wanted_) return;
    if (*strong->wanted_ > std::chrono::steady_clock::now()) {
      strong->arm_timer_locked();  // early: curl's time moved on meanwhile
      return;
    }
    strong->wanted_.reset();
    strong->on_timer_locked(generation);
  });
}

}  // namespace quorvane::client::detail

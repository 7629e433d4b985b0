#include "client/curl_driver.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "client/loop_service.hpp"
#include "client/transfer.hpp"

namespace quorvane::client::detail {
namespace {

namespace asio = boost::asio;

// Reset easy handles kept for the next transfers of one pool.
constexpr std::size_t kIdleEasyHandles = 32;
// Parsed URLs kept for the next transfers (a client calls a few endpoints).
constexpr std::size_t kKnownUrls = 8;
// Readiness found by poll() in a row before the driver relies on the reactor alone.
constexpr int kMaxPolledRounds = 64;
// Idle connections the pool keeps. Without a number of its own, curl keeps four per
// transfer running at the moment one ends, so under a varying load it closes and
// reopens connections all the time.
constexpr long kPooledConnections = 256;

// Every variable curl reads a proxy for an http or https URL from (it ignores
// HTTP_PROXY, but a process that sets it may mean something by it).
bool environment_names_proxy() {
  constexpr std::array<const char*, 6> kNames{"http_proxy", "HTTP_PROXY", "https_proxy",
                                              "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  return std::ranges::any_of(kNames, [](const char* name) { return std::getenv(name) != nullptr; });
}

}  // namespace

const HttpError& shut_down_error() {
  static const HttpError kError{HttpError::Kind::ShutDown, "the HTTP client was shut down"};
  return kError;
}

Driver::Driver(CURLM* multi) : multi_(multi), proxy_in_environment_(environment_names_proxy()) {}

std::expected<std::shared_ptr<Driver>, HttpError> Driver::start() {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    return std::unexpected(HttpError{HttpError::Kind::Builder, "failed to create the curl multi handle"});
  }
  std::shared_ptr<Driver> driver(new Driver(multi));
  // Parallel requests to one host open parallel connections instead of queueing.
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 0L);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kPooledConnections);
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
  for (auto& [url, parsed] : known_urls_) curl_url_cleanup(parsed);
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

CURLU* Driver::copy_known_url(const std::string& url) {
  std::lock_guard lock(pool_mutex_);
  for (auto it = known_urls_.rbegin(); it != known_urls_.rend(); ++it) {
    if (it->first == url) return curl_url_dup(it->second);
  }
  return nullptr;
}

void Driver::remember_url(const std::string& url, CURLU* parsed) {
  CURLU* copy = curl_url_dup(parsed);
  if (copy == nullptr) return;
  std::lock_guard lock(pool_mutex_);
  if (known_urls_.size() >= kKnownUrls) {
    curl_url_cleanup(known_urls_.front().second);
    known_urls_.erase(known_urls_.begin());
  }
  known_urls_.emplace_back(url, copy);
}

void Driver::adopt_sockets(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Driver::open_socket_callback);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Driver::close_socket_callback);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

void Driver::skip_empty_proxy_lookup(CURL* easy) const {
  if (proxy_in_environment_) return;
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
}

Driver::Watch::~Watch() {
  if (descriptor && descriptor->is_open()) descriptor->release();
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
  drop_watches_locked();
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

// Lets go of every registration with the home's reactor; the sockets stay open. A
// socket the driver opened stays known as such (curl still closes it through the
// driver), with a fresh watch: waits still pending on the old one end unheeded.
void Driver::drop_watches_locked() {
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> kept;
  for (auto& [fd, watch] : watches_) {
    watch->stop_waiting();
    if (watch->descriptor && watch->descriptor->is_open()) watch->descriptor->release();
    if (watch->owned) kept.emplace(fd, std::make_shared<Watch>(fd, true));
  }
  watches_.swap(kept);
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

// A wait in the reactor is level-triggered in effect: starting one re-registers the
// socket (epoll_ctl MOD), and epoll then reports readiness that is already there. A
// socket not yet registered is first looked at with poll(): readiness already there
// (a refused or finished connect) is acted on without ever registering the socket.
bool Driver::arm_locked(const std::shared_ptr<Watch>& watch) {
  if (watch->wanted == 0 || watch->ready_posted) return true;
  if (!watch->descriptor && watch->polled_rounds < kMaxPolledRounds) {
    pollfd probe{watch->fd, 0, 0};
    if ((watch->wanted & CURL_POLL_IN) != 0) probe.events |= POLLIN;
    if ((watch->wanted & CURL_POLL_OUT) != 0) probe.events |= POLLOUT;
    int events = 0;
    if (::poll(&probe, 1, 0) > 0) {
      if ((probe.revents & (POLLIN | POLLHUP | POLLERR)) != 0) events |= CURL_CSELECT_IN;
      if ((probe.revents & POLLOUT) != 0) events |= CURL_CSELECT_OUT;
      if ((probe.revents & POLLERR) != 0) events |= CURL_CSELECT_ERR;
    }
    if (events != 0) {
      ++watch->polled_rounds;  // in a row: past the limit, the socket waits in the reactor
      watch->ready_posted = true;
      asio::post(*loop_, [self = shared_from_this(), watch, events] { self->on_ready(watch, events); });
      return true;
    }
  }
  if (!watch->descriptor) {
    try {
      watch->descriptor.emplace(*loop_, watch->fd);
    } catch (const boost::system::system_error&) {
      watch->descriptor.reset();
      return false;
    }
  }
  auto self = shared_from_this();
  const std::uint64_t generation = watch->generation;
  if ((watch->wanted & CURL_POLL_IN) != 0 && !watch->reading) {
    watch->reading = true;
    watch->descriptor->async_wait(asio::posix::descriptor_base::wait_read,
                                  [self, watch, generation](boost::system::error_code ec) {
                                    self->on_wait(watch, generation, CURL_CSELECT_IN, ec);
                                  });
  }
  if ((watch->wanted & CURL_POLL_OUT) != 0 && !watch->writing) {
    watch->writing = true;
    watch->descriptor->async_wait(asio::posix::descriptor_base::wait_write,
                                  [self, watch, generation](boost::system::error_code ec) {
                                    self->on_wait(watch, generation, CURL_CSELECT_OUT, ec);
                                  });
  }
  return true;
}

// curl no longer asks for the socket: pending waits end (they would keep the loop
// busy), and whatever they still report is ignored.
void Driver::Watch::stop_waiting() {
  wanted = 0;
  ++generation;
  if ((reading || writing) && descriptor && descriptor->is_open()) {
    boost::system::error_code ignored;
    descriptor->cancel(ignored);
  }
  reading = writing = false;
}

void Driver::on_wait(const std::shared_ptr<Watch>& watch, std::uint64_t generation, int event,
                     boost::system::error_code ec) {
  std::lock_guard lock(mutex_);
  if (generation != watch->generation) return;  // from before curl let go of the socket
  (event == CURL_CSELECT_IN ? watch->reading : watch->writing) = false;
  if (ec) return;  // closed or released, or the home is going away
  watch->polled_rounds = 0;
  act_locked(watch, event);
}

void Driver::on_ready(const std::shared_ptr<Watch>& watch, int events) {
  std::lock_guard lock(mutex_);
  watch->ready_posted = false;
  if (watch->wanted == 0) return;  // curl stopped asking meanwhile
  act_locked(watch, events);
}

void Driver::act_locked(const std::shared_ptr<Watch>& watch, int events) {
  auto found = watches_.find(watch->fd);
  if (found == watches_.end() || found->second != watch) return;  // curl let go of it
  socket_action_locked(watch->fd, events);
  found = watches_.find(watch->fd);
  if (found != watches_.end() && found->second == watch && !arm_locked(watch)) {
    watch->stop_waiting();  // the reactor refused the socket: time limits still end the transfer
  }
}

void Driver::on_timer_locked(std::uint64_t generation) {
  if (generation != timer_generation_ || loop_ == nullptr) return;
  socket_action_locked(CURL_SOCKET_TIMEOUT, 0);
}

int Driver::socket_callback(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* driver = static_cast<Driver*>(self);
  auto found = driver->watches_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (found == driver->watches_.end()) return 0;
    Watch& watch = *found->second;
    watch.stop_waiting();
    if (!watch.owned) {  // curl may close it without telling: let go of it now
      if (watch.descriptor && watch.descriptor->is_open()) watch.descriptor->release();
      driver->watches_.erase(found);
    }
    return 0;
  }
  if (driver->loop_ == nullptr) return -1;
  std::shared_ptr<Watch> watch;
  if (found != driver->watches_.end()) {
    watch = found->second;
  } else {
    watch = std::make_shared<Watch>(fd, false);
    driver->watches_.emplace(fd, watch);
  }
  watch->wanted = what;
  if (!driver->arm_locked(watch)) {
    watch->stop_waiting();
    return -1;  // the reactor refused the descriptor: curl fails the transfer
  }
  return 0;
}

// The sockets of curl's connections, opened as curl would and known to the driver
// until curl closes them.
curl_socket_t Driver::open_socket_callback(void* self, curlsocktype, curl_sockaddr* address) {
  auto* driver = static_cast<Driver*>(self);
  const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  // A watch left under this number belongs to a descriptor closed behind the driver's back.
  if (auto found = driver->watches_.find(fd); found != driver->watches_.end()) {
    found->second->stop_waiting();
    if (found->second->descriptor && found->second->descriptor->is_open()) {
      found->second->descriptor->release();
    }
    driver->watches_.erase(found);
  }
  driver->watches_.emplace(fd, std::make_shared<Watch>(fd, true));
  return fd;
}

// Closing through the reactor lets it forget the registration along with the descriptor.
int Driver::close_socket_callback(void* self, curl_socket_t fd) {
  auto* driver = static_cast<Driver*>(self);
  auto found = driver->watches_.find(fd);
  if (found == driver->watches_.end()) return ::close(fd);
  std::shared_ptr<Watch> watch = std::move(found->second);
  driver->watches_.erase(found);
  watch->stop_waiting();
  if (watch->descriptor && watch->descriptor->is_open()) {
    boost::system::error_code ec;
    watch->descriptor->close(ec);
    return ec ? -1 : 0;
  }
  return ::close(fd);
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

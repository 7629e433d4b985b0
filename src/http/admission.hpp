#pragma once
// Process-wide bounds on what clients can make the transport hold: the bytes of
// request bodies being received, and the number of open connections. Shared by every
// worker's listener; lock-free.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include "http/message.hpp"

namespace quorvane::http {

// Bytes of request bodies held by the transport and its handlers, under a limit.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  // Takes `bytes` unless that would pass the limit (then takes nothing).
  bool try_take(std::size_t bytes) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t in_use() const { return used_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> used_{0};
  const std::size_t limit_;
};

// Bodies are charged to the budgets this much at a time.
inline constexpr std::size_t kBodyBudgetStep = 64 * 1024;

// One body's share of a budget, grown as the body arrives, given back when dropped.
class BodyReservation {
 public:
  BodyReservation() = default;
  explicit BodyReservation(BodyBudget* budget) : budget_(budget) {}
  ~BodyReservation() { release(); }
  BodyReservation(BodyReservation&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), held_(std::exchange(other.held_, 0)) {}
  BodyReservation& operator=(BodyReservation&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::exchange(other.budget_, nullptr);
      held_ = std::exchange(other.held_, 0);
    }
    return *this;
  }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;

  // Holds at least `total` bytes, taking at least `step` more at a time (so a chunked
  // body need not touch the counter for every chunk); false when the budget has no
  // room. Without a budget, always true.
  bool cover(std::size_t total, std::size_t step = 0) {
    if (budget_ == nullptr || total <= held_) return true;
    const std::size_t grow = std::max(total - held_, step);
    if (!budget_->try_take(grow)) return false;
    held_ += grow;
    return true;
  }
  void release() {
    if (budget_ != nullptr && held_ > 0) budget_->give_back(held_);
    held_ = 0;
  }

 private:
  BodyBudget* budget_ = nullptr;
  std::size_t held_ = 0;
};

// Open connections of the process, against a limit the accept loops respect.
struct ConnectionCount {
  explicit ConnectionCount(std::size_t max) : limit(max) {}
  std::atomic<std::size_t> open{0};
  const std::size_t limit;
};

// Held by a connection for its whole life.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  explicit ConnectionSlot(std::shared_ptr<ConnectionCount> count) : count_(std::move(count)) {
    if (count_) count_->open.fetch_add(1, std::memory_order_relaxed);
  }
  ~ConnectionSlot() {
    if (count_) count_->open.fetch_sub(1, std::memory_order_relaxed);
  }
  ConnectionSlot(ConnectionSlot&&) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::shared_ptr<ConnectionCount> count_;
};

// What serve() admits. Without a budget or a count, nothing is bounded (as before).
struct Admission {
  std::shared_ptr<BodyBudget> bodies;
  std::shared_ptr<ConnectionCount> connections;
  // The answer to a request refused for the body budget (status 503); the transport
  // adds `retry-after: 1`. The server renders it: the transport knows no modes.
  Response busy = default_busy();

  static Response default_busy() {
    Response response;
    response.status = 503;
    response.body = std::string();
    return response;
  }
};

}  // namespace quorvane::http

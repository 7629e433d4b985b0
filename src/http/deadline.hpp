#pragma once
// The one deadline timer of a connection. Moving the deadline later only records the
// new time, so re-arming it on every read or write costs no timer operation; a wait
// that ends before the recorded time waits again. Used on the connection's strand only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <utility>

namespace quorvane::http::detail {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = Clock::duration;

  explicit Deadline(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  // Sets the deadline `after` from `from` (zero: none). When it passes, on_expiry()
  // runs once on the timer's executor. While a wait is pending, the callback of the
  // call that started it is kept: pass one that looks at the connection's state. The
  // callback keeps the Deadline's owner alive (the pending wait refers to it).
  template <class OnExpiry>
  void set(Clock::time_point from, Duration after, OnExpiry on_expiry) {
    if (after <= Duration::zero()) {
      clear();
      return;
    }
    set_at(from + after, std::move(on_expiry));
  }
  template <class OnExpiry>
  void set_at(Clock::time_point due, OnExpiry on_expiry) {
    if (stopped_) return;
    due_ = due;
    if (!waiting_) {
      wait(std::move(on_expiry));
    } else if (due_ < timer_.expiry()) {
      timer_.expires_at(due_);  // ends the pending wait, which then waits for due_
    }
  }
  // No deadline until the next set(); the pending wait, if any, ends quietly.
  void clear() { due_ = Clock::time_point::max(); }
  // For good: the pending wait ends now and releases its callback.
  void stop() {
    clear();
    stopped_ = true;
    timer_.cancel();
  }
  bool armed() const { return due_ != Clock::time_point::max(); }

 private:
  template <class OnExpiry>
  void wait(OnExpiry on_expiry) {
    waiting_ = true;
    timer_.expires_at(due_);
    timer_.async_wait([this, on_expiry = std::move(on_expiry)](const boost::system::error_code&) mutable {
      waiting_ = false;
      if (stopped_ || !armed()) return;
      if (Clock::now() < due_) {
        wait(std::move(on_expiry));
        return;
      }
      clear();
      on_expiry();
    });
  }

  boost::asio::steady_timer timer_;
  Clock::time_point due_ = Clock::time_point::max();
  bool waiting_ = false;
  bool stopped_ = false;
};

}  // namespace quorvane::http::detail

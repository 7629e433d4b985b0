/*
 * Remembers the last failure and, once its window has passed, admits one trial per window until a
 * call succeeds. The mutex keeps state, start time and reason consistent between threads. With a
 * zero window the calls return before locking, so the state stays Closed.
 */
#include "llm/model_health.hpp"

#include <utility>

#include "config/duration.hpp"

namespace quorvane::llm {

ModelHealth::ModelHealth(std::chrono::seconds window, Clock clock) : window_(window), clock_(std::move(clock)) {}

std::shared_ptr<ModelHealth> ModelHealth::from_config(const config::LlmConfig& llm) {
  return std::make_shared<ModelHealth>(config::configured<std::chrono::seconds>(llm.skip_after_failure_secs));
}

std::optional<std::string> ModelHealth::skip_reason() {
  if (window_ <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
  std::lock_guard lock(mutex_);
  switch (state_) {
    case State::Closed:
      return std::nullopt;
    case State::Open:
    case State::HalfOpen:
      // A trial that never reported (its caller left) lets another through a window later.
      if (clock_() - opened_at_ < window_) return reason_;
      // Restarting the clock makes this caller the only trial: with a 30 s window, another caller
      // 5 s later sees 5 < 30 and still gets the reason.
      state_ = State::HalfOpen;
      opened_at_ = clock_();
      return std::nullopt;
  }
  return std::nullopt;
}

bool ModelHealth::record_failure(std::string reason) {
  if (window_ <= std::chrono::steady_clock::duration::zero()) return false;
  std::lock_guard lock(mutex_);
  // A failed trial (HalfOpen) returns true again; a further failure while Open returns false but
  // still restarts the window.
  const bool opened = state_ != State::Open;
  state_ = State::Open;
  opened_at_ = clock_();
  reason_ = std::move(reason);
  return opened;
}

void ModelHealth::record_success() {
  if (window_ <= std::chrono::steady_clock::duration::zero()) return;
  std::lock_guard lock(mutex_);
  state_ = State::Closed;
  reason_.clear();
}

ModelHealth::State ModelHealth::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace quorvane::llm

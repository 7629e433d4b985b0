#pragma once
// Whether the local model is worth asking: after a failed call it is skipped for a
// window, then one request tries it again. Shared by every worker of the process.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config/config.hpp"

namespace quorvane::llm {

class ModelHealth {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  enum class State : std::uint8_t {
    Closed,    // the model is asked
    Open,      // a failure less than `window` ago: the model is skipped
    HalfOpen,  // the window has passed and one request is trying the model again
  };

  // A window of zero never skips.
  explicit ModelHealth(std::chrono::seconds window, Clock clock = std::chrono::steady_clock::now);
  // The window of llm.skip-after-failure-secs.
  static std::shared_ptr<ModelHealth> from_config(const config::LlmConfig& llm);

  // The reason of the failure that keeps the model skipped, or nothing when this caller
  // may ask it. Once the window has passed, the first caller is let through (HalfOpen)
  // and the others keep skipping until it reports.
  std::optional<std::string> skip_reason();
  // A failed call. True when this failure opened the window (log it once, then).
  bool record_failure(std::string reason);
  // A call that answered: the model is asked again by everyone.
  void record_success();

  State state() const;

 private:
  const std::chrono::steady_clock::duration window_;
  const Clock clock_;
  mutable std::mutex mutex_;  // held for a few instructions, never across a wait
  State state_ = State::Closed;
  std::chrono::steady_clock::time_point opened_at_{};
  std::string reason_;
};

}  // namespace quorvane::llm

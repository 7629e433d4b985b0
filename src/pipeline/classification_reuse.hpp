#pragma once
// The model's classifications of recent latest user messages, shared by every worker of
// the process: an agent re-sends the same latest user message with every tool result,
// and this lets the whole turn take one classification (and so one route).
//
// A key is either settled (a classification kept for the window) or in flight (one caller
// is asking the model; the others register to be woken with its outcome). The table is
// bounded (the oldest settled key goes first) and its lock is held for a few
// instructions, never across a wait: waiters are woken by callbacks run after the lock
// is released.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "error/error.hpp"
#include "types/intent.hpp"

namespace quorvane::pipeline {

class ClassificationReuse {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Key = std::uint64_t;

  // What an in-flight call ended with, as its waiters learn it.
  struct Abandoned {};  // the asking caller gave up before an answer (it left, its limit passed)
  using Outcome = std::variant<types::IntentClassification, Error, Abandoned>;
  // Runs once, on the settling caller's thread, without the table's lock held.
  using Wake = std::function<void(Outcome)>;

  static constexpr std::size_t kDefaultMaxEntries = 1024;

  // A window of zero keeps nothing: every caller asks the model.
  explicit ClassificationReuse(std::chrono::seconds window,
                               std::size_t max_entries = kDefaultMaxEntries,
                               Clock clock = std::chrono::steady_clock::now);
  // The window of llm.reuse-classification-secs.
  static std::shared_ptr<ClassificationReuse> from_config(const config::LlmConfig& llm);

  bool enabled() const { return window_ > std::chrono::steady_clock::duration::zero(); }

  // The key of a text sent for classification to the named model.
  static Key key(std::string_view model, std::string_view text);

  struct Reused { types::IntentClassification classification; };
  struct Ask { bool shared; };  // the caller asks the model; when shared, it then settles the key
  struct Wait { std::uint64_t ticket; };  // `wake` will be called once (unless forgotten)
  using Claim = std::variant<Reused, Ask, Wait>;

  // A kept classification; else the caller becomes the one asking (Ask), or, when
  // another caller already is, waits for it (Wait, `wake` registered). When the table is
  // full of calls in flight the caller asks without being shared.
  Claim claim(Key key, Wake wake);
  // The asking caller's answer from the model: kept for the window, handed to the waiters.
  void settle(Key key, const types::IntentClassification& classification);
  // The asking caller's failure (nothing is kept), handed to the waiters.
  void fail(Key key, const Error& error);
  // The asking caller gave up: the waiters are woken to claim again.
  void abandon(Key key);
  // A waiter that stops waiting (its limit passed, its caller left).
  void forget(Key key, std::uint64_t ticket);

  std::size_t size() const;

 private:
  struct Waiter {
    std::uint64_t ticket;
    Wake wake;
  };
  struct Entry {
    Key key;
    std::optional<types::IntentClassification> classification;  // nothing: in flight
    std::chrono::steady_clock::time_point stored_at{};
    std::vector<Waiter> waiters;
  };
  using Order = std::list<Entry>;  // oldest first

  // Ends the in-flight call of `key`, keeping `kept` when given; the waiters to wake.
  std::vector<Waiter> finish(Key key, const types::IntentClassification* kept);
  // Room for one more key: the oldest settled keys go first.
  bool make_room();

  const std::chrono::steady_clock::duration window_;
  const std::size_t max_entries_;
  const Clock clock_;
  mutable std::mutex mutex_;  // held for a few instructions, never across a wait
  Order order_;
  std::unordered_map<Key, Order::iterator> index_;
  std::uint64_t next_ticket_ = 1;
};

}  // namespace quorvane::pipeline

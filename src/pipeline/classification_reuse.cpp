#include "pipeline/classification_reuse.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include "config/duration.hpp"

namespace quorvane::pipeline {
ClassificationReuse::ClassificationReuse(std::chrono::seconds window, std::size_t max_entries,
                                         Clock clock)
    : window_(window), max_entries_(std::max<std::size_t>(max_entries, 1)), clock_(std::move(clock)) {}

std::shared_ptr<ClassificationReuse> ClassificationReuse::from_config(const config::LlmConfig& llm) {
  return std::make_shared<ClassificationReuse>(config::configured<std::chrono::seconds>(llm.reuse_classification_secs));
}

ClassificationReuse::Key ClassificationReuse::key(std::string_view model, std::string_view text) {
  // The model name is short; mixing its hash into the text's (boost's hash_combine with a
  // 64-bit constant) separates the keys of two models without copying the text.
  const std::size_t text_hash = std::hash<std::string_view>{}(text);
  std::size_t seed = std::hash<std::string_view>{}(model);
  seed ^= text_hash + 0x9e3779b97f4a7c15ULL + (seed << 12U) + (seed >> 4U);
  return seed;
}

ClassificationReuse::Claim ClassificationReuse::claim(Key key, Wake wake) {
  if (!enabled()) return Ask{false};
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  if (const auto found = index_.find(key); found != index_.end()) {
    Entry& entry = *found->second;
    if (!entry.classification) {
      const std::uint64_t ticket = next_ticket_++;
      entry.waiters.push_back(Waiter{ticket, std::move(wake)});
      return Wait{ticket};
    }
    if (now - entry.stored_at < window_) return Reused{*entry.classification};
    order_.erase(found->second);
    index_.erase(found);
  }
  if (!make_room()) return Ask{false};
  order_.push_back(Entry{key, std::nullopt, now, {}});
  index_.emplace(key, std::prev(order_.end()));
  return Ask{true};
}

bool ClassificationReuse::make_room() {
  // Settled keys stand in the order of their classification, so the first settled one is
  // the oldest (and the first to expire); keys in flight are never dropped (they have
  // waiters).
  for (auto it = order_.begin(); it != order_.end() && order_.size() >= max_entries_;) {
    if (!it->classification) {
      ++it;
      continue;
    }
    index_.erase(it->key);
    it = order_.erase(it);
  }
  return order_.size() < max_entries_;
}

std::vector<ClassificationReuse::Waiter> ClassificationReuse::finish(
    Key key, const types::IntentClassification* kept) {
  std::lock_guard lock(mutex_);
  const auto found = index_.find(key);
  if (found == index_.end() || found->second->classification) return {};
  std::vector<Waiter> waiters = std::move(found->second->waiters);
  if (kept == nullptr) {
    order_.erase(found->second);
    index_.erase(found);
    return waiters;
  }
  // Moved to the back: the order stays that of the classifications.
  Entry& entry = *found->second;
  entry.classification = *kept;
  entry.stored_at = clock_();
  entry.waiters.clear();
  order_.splice(order_.end(), order_, found->second);
  return waiters;
}

void ClassificationReuse::settle(Key key, const types::IntentClassification& classification) {
  for (auto& waiter : finish(key, &classification)) waiter.wake(classification);
}

void ClassificationReuse::fail(Key key, const Error& error) {
  for (auto& waiter : finish(key, nullptr)) waiter.wake(error);
}

void ClassificationReuse::abandon(Key key) {
  for (auto& waiter : finish(key, nullptr)) waiter.wake(Abandoned{});
}

void ClassificationReuse::forget(Key key, std::uint64_t ticket) {
  Wake dropped;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  const auto found = index_.find(key);
  if (found == index_.end()) return;
  auto& waiters = found->second->waiters;
  const auto waiter = std::find_if(waiters.begin(), waiters.end(),
                                   [ticket](const Waiter& w) { return w.ticket == ticket; });
  if (waiter == waiters.end()) return;
  dropped = std::move(waiter->wake);
  waiters.erase(waiter);
}

std::size_t ClassificationReuse::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

}  // namespace quorvane::pipeline

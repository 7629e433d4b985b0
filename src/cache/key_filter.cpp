/*
 * Tracks key hashes in a mutex-guarded set, which may_hold() consults only once set_complete() was
 * called.
 */
#include "cache/key_filter.hpp"

#include <functional>

namespace quorvane::cache {

std::uint64_t KeyFilter::hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

bool KeyFilter::may_hold(std::string_view key) const {
  // Pairs with the release store in set_complete(): whoever sees true also sees the hashes added
  // before it.
  if (!complete_.load(std::memory_order_acquire)) return true;
  const std::uint64_t h = hash(key);
  const std::lock_guard lock(mutex_);
  return hashes_.contains(h);
}

void KeyFilter::add(std::string_view key) {
  const std::uint64_t h = hash(key);
  const std::lock_guard lock(mutex_);
  hashes_.insert(h);
}

void KeyFilter::remove(std::string_view key) {
  const std::uint64_t h = hash(key);
  const std::lock_guard lock(mutex_);
  hashes_.erase(h);
}

void KeyFilter::set_complete() { complete_.store(true, std::memory_order_release); }

void KeyFilter::reset() {
  // Comes before the clearing, so that later lookups do not take the emptied set for proof of
  // absence.
  complete_.store(false, std::memory_order_release);
  const std::lock_guard lock(mutex_);
  hashes_.clear();
}

}  // namespace quorvane::cache

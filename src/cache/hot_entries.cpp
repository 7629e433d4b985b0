/*
 * Holds answers in a list ordered by use, with an index from key to list node. Both public calls
 * take the mutex, and drop() relies on its caller holding it.
 */
#include "cache/hot_entries.hpp"

namespace quorvane::cache {

std::optional<Stored> HotEntries::find(const std::string& key, Time now) {
  const std::lock_guard lock(mutex_);
  auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  auto at = found->second;
  if (at->expires_at <= now) {
    drop(at);
    return std::nullopt;
  }
  order_.splice(order_.begin(), order_, at);
  return Stored{at->value, at->stored_at};
}

void HotEntries::put(const std::string& key, const std::string& value, Time stored_at, Time expires_at) {
  const std::uint64_t size = key.size() + value.size();
  if (size > max_bytes_ / 4) return;  // one answer never pushes out most of the others
  const std::lock_guard lock(mutex_);
  if (auto found = index_.find(key); found != index_.end()) drop(found->second);
  order_.push_front(Entry{key, value, stored_at, expires_at});
  // The view must point at the node's own key, not the argument; splicing never moves a node in
  // memory.
  index_.emplace(order_.front().key, order_.begin());
  bytes_ += size;
  while (bytes_ > max_bytes_ && !order_.empty()) drop(std::prev(order_.end()));
}

void HotEntries::drop(std::list<Entry>::iterator at) {
  bytes_ -= at->key.size() + at->value.size();
  // Goes before the node, whose key the index's view refers to.
  index_.erase(at->key);
  order_.erase(at);
}

}  // namespace quorvane::cache

#pragma once
// Which keys the file may hold, kept in memory: a lookup of a key that is surely absent
// is answered as a miss at once, on the caller's loop, without the trip to SQLite. A key
// the filter holds may still be absent (expired, or a 64-bit hash shared by two keys):
// the file decides then. Until the writer has read the file's keys, every lookup asks it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_set>

namespace quorvane::cache {

class KeyFilter {
 public:
  // False only when the filter is complete and does not hold the key.
  bool may_hold(std::string_view key) const;
  void add(std::string_view key);
  void remove(std::string_view key);
  // Complete from now on (the file's keys were all added, or the file starts empty).
  void set_complete();
  // Empty and incomplete again (the file was set aside before being reopened).
  void reset();

 private:
  static std::uint64_t hash(std::string_view key);
  mutable std::mutex mutex_;
  std::unordered_set<std::uint64_t> hashes_;
  std::atomic<bool> complete_{false};
};

}  // namespace quorvane::cache

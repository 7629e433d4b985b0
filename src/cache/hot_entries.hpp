#pragma once
// The most recently stored or found answers, kept in memory in front of the file: a hit
// on one of them is answered on the caller's loop, without the trip to the SQLite
// thread. Bounded in bytes; least recently used first out; an expired entry is never
// returned. Shared by every worker (one short lock per call, never held across a wait).

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cache/backend.hpp"

namespace quorvane::cache {

class HotEntries {
 public:
  using Time = std::chrono::system_clock::time_point;

  explicit HotEntries(std::uint64_t max_bytes) : max_bytes_(max_bytes) {}

  std::optional<Stored> find(const std::string& key, Time now);
  void put(const std::string& key, const std::string& value, Time stored_at, Time expires_at);

 private:
  struct Entry {
    std::string key;
    std::string value;
    Time stored_at;
    Time expires_at;
  };
  void drop(std::list<Entry>::iterator at);

  std::uint64_t max_bytes_;
  std::mutex mutex_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
  std::uint64_t bytes_ = 0;
};

}  // namespace quorvane::cache

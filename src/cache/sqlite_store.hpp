#pragma once
// The SQLite file behind SqliteBackend, used from its one thread only: WAL mode, entries
// with their expiry and last use, least recently used entries dropped past the size
// bound. A damaged or unreadable file is set aside (renamed, one ERROR line) and a new
// empty one started; when even that fails the store stays closed and finds nothing.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cache/backend.hpp"
#include "cache/warn_throttle.hpp"

namespace quorvane::cache {

class KeyFilter;

class SqliteStore {
 public:
  using Clock = std::chrono::system_clock;
  // The writer checks the file, sets a damaged one aside and bounds the size; a reader
  // only finds.
  enum class Role : unsigned char { Writer, Reader };

  // filter (writer only, may be null): told of every key the file gains and loses.
  SqliteStore(std::filesystem::path file, std::uint64_t max_bytes, Role role, KeyFilter* filter = nullptr);
  ~SqliteStore();
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  bool open();  // false: closed, every call finds nothing
  struct Found {
    Stored stored;
    Clock::time_point expires_at;
  };
  std::optional<Found> find(const std::string& key, Clock::time_point now);
  // Marks a found entry as used now (for the least-recently-used order).
  void touch(const std::string& key, Clock::time_point now);
  void put(const std::string& key, const std::string& value, Clock::time_point now,
           std::chrono::milliseconds ttl);
  // The writer groups the jobs it finds queued into one transaction.
  void begin();
  void commit();

  std::uint64_t stored_bytes() const { return stored_bytes_; }
  std::uint64_t stored_entries() const { return stored_entries_; }
  Role role() const { return role_; }

 private:
  bool open_file();
  void close();
  // Renames the file (and its WAL) aside, logs one ERROR line and starts empty.
  void set_aside(std::string_view why);
  // After a failed step: damage sets the file aside; anything else is logged (rate-limited).
  void failed(int code);
  bool prepare(sqlite3_stmt*& statement, const char* sql);
  void evict_until_within_bound();
  void sweep_expired(Clock::time_point now);
  std::uint64_t size_of(const std::string& key);
  // The entries and the sum of their sizes, read once at open; kept up to date after.
  void refresh_stored_bytes();
  void fill_filter();
  // A row a DELETE … RETURNING size, key gave back: out of the counts and the filter.
  void dropped(sqlite3_stmt* row);

  std::filesystem::path file_;
  std::uint64_t max_bytes_;
  Role role_;
  KeyFilter* filter_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* find_ = nullptr;
  sqlite3_stmt* touch_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* size_of_ = nullptr;
  bool in_transaction_ = false;
  std::uint64_t stored_bytes_ = 0;
  std::uint64_t stored_entries_ = 0;
  std::uint64_t puts_ = 0;
  bool set_aside_once_ = false;
  WarnThrottle warnings_;
  Clock::time_point reopen_at_{};
};

}  // namespace quorvane::cache

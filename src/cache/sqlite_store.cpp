/*
 * Keeps cached answers in one SQLite table through a single connection and a few long-lived
 * prepared statements. A null db_ means the store is off: lookups then find nothing and writes
 * return quietly. The writer role checks the file when opening it, counts its entries and fills
 * the key filter; put then keeps the totals current and triggers sweeping and eviction, which
 * report each deleted row to dropped. Errors from lookups, writes and commits go to failed, which
 * closes the connection, replaces the file or just warns. Call open first, and use the store from
 * one thread at a time.
 */
#include "cache/sqlite_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <system_error>
#include <vector>

#include "cache/key_filter.hpp"
#include "cache/log_target.hpp"
#include "log/log.hpp"

namespace quorvane::cache {
namespace {

namespace fs = std::filesystem;

// The small columns come before the value: reading them never follows the value's
// overflow pages. Pages are read through a memory map, not copied by pread.
constexpr std::array<const char*, 6> kSchema{{
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
    "PRAGMA mmap_size=1073741824",
    "CREATE TABLE IF NOT EXISTS entries(key TEXT PRIMARY KEY NOT NULL, size INTEGER NOT NULL,"
    " stored_at INTEGER NOT NULL, expires_at INTEGER NOT NULL, used_at INTEGER NOT NULL,"
    " value BLOB NOT NULL)",
    "CREATE INDEX IF NOT EXISTS entries_by_use ON entries(used_at)",
    "CREATE INDEX IF NOT EXISTS entries_by_expiry ON entries(expires_at)",
}};
// A hit refreshes its last use at most this often: most hits then write nothing.
constexpr std::int64_t kTouchEveryMs = 60'000;
// Expired entries are swept after this many insertions.
constexpr std::uint64_t kSweepEvery = 256;

// Whole milliseconds, the unit of the table's time columns; finer differences are lost, so two
// times within the same millisecond compare equal.
std::int64_t millis(SqliteStore::Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// The low byte of an extended SQLite code is its primary code: 266 (a read error) & 0xFF is 10,
// SQLITE_IOERR. Passing conditions such as SQLITE_BUSY are not damage and cost only a warning.
bool is_damage(int code) {
  const int primary = code & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_CANTOPEN ||
         primary == SQLITE_PERM || primary == SQLITE_READONLY || primary == SQLITE_IOERR;
}

// The directory (and its missing parents) 0700, the file 0600, both before SQLite opens
// it: SQLite gives its WAL and shared-memory files the permissions of the database file.
bool make_private_file(const fs::path& file) {
  std::error_code error;
  const fs::path dir = file.parent_path();
  if (!dir.empty() && !fs::exists(dir, error)) {
    fs::path partial;
    for (const auto& part : dir) {
      partial /= part;
      // EEXIST is accepted because someone else may create the directory between the check and
      // this call. Directories that already exist keep their mode.
      if (!fs::exists(partial, error) && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  // Without O_TRUNC an existing file keeps its content, and the mode applies only to a file
  // created here. SQLite takes a new, zero-length file as an empty database.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

SqliteStore::SqliteStore(fs::path file, std::uint64_t max_bytes, Role role, KeyFilter* filter)
    : file_(std::move(file)), max_bytes_(max_bytes), role_(role), filter_(filter) {}

SqliteStore::~SqliteStore() { close(); }

// A reader that fails here stays closed and tries again in find; only the writer may replace the
// file. After set_aside, db_ tells whether the second attempt worked.
bool SqliteStore::open() {
  if (open_file()) return true;
  if (role_ == Role::Writer) set_aside("cannot be read");
  return db_ != nullptr;
}

bool SqliteStore::open_file() {
  if (!make_private_file(file_)) return false;
  // There is no create flag, as make_private_file has already made the file. NOMUTEX drops
  // SQLite's own locking of the connection, so two threads must not use it at once. A failed open
  // can still leave a handle, which close() releases.
  if (sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    close();
    return false;
  }
  // Set before the schema runs, since those statements can already meet a lock held by another
  // connection. A lock held longer than 50 ms comes back as SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 50);
  for (const char* sql : kSchema) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      close();
      return false;
    }
  }
  bool intact = true;
  // quick_check reads through the file, so only the writer pays for it. An intact file yields one
  // row, "ok".
  if (role_ == Role::Writer) {
    sqlite3_stmt* check = nullptr;
    intact = prepare(check, "PRAGMA quick_check") && sqlite3_step(check) == SQLITE_ROW &&
             std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) == "ok";
    sqlite3_finalize(check);
  }
  // Expiry is exclusive: an entry expiring exactly now is not found, which matches the sweep's
  // `<=`. ?4 fills both stored_at and used_at, so a new entry counts as just used. If one prepare
  // fails, the rest are skipped and close() finalizes those already made.
  intact = intact && prepare(find_, "SELECT value, stored_at, expires_at FROM entries WHERE key = ?1 AND expires_at > ?2") &&
           prepare(touch_, "UPDATE entries SET used_at = ?2 WHERE key = ?1 AND used_at < ?3") &&
           prepare(put_, "INSERT OR REPLACE INTO entries(key, value, size, stored_at, expires_at, used_at)"
                         " VALUES (?1, ?2, ?3, ?4, ?5, ?4)") &&
           prepare(size_of_, "SELECT size FROM entries WHERE key = ?1");
  if (!intact) {
    close();
    return false;
  }
  if (role_ == Role::Writer) {
    refresh_stored_bytes();
    fill_filter();
  }
  return true;
}

// Also cleans up after a half-finished open and may run repeatedly, since finalizing a null
// statement does nothing. Statements go before the connection, which SQLite would otherwise keep
// alive until the last one is finalized.
void SqliteStore::close() {
  in_transaction_ = false;
  stored_bytes_ = 0;
  stored_entries_ = 0;
  for (sqlite3_stmt** statement : {&find_, &touch_, &put_, &size_of_}) {
    sqlite3_finalize(*statement);
    *statement = nullptr;
  }
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool SqliteStore::prepare(sqlite3_stmt*& statement, const char* sql) {
  return sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) == SQLITE_OK;
}

void SqliteStore::set_aside(std::string_view why) {
  close();
  if (set_aside_once_) return;  // a second failure in one run: stay closed, not loop
  set_aside_once_ = true;
  // The old file's keys are about to go; open_file fills the filter again from the new file.
  if (filter_ != nullptr) filter_->reset();
  const auto stamp = std::to_string(millis(Clock::now()) / 1000);
  std::error_code error;
  const fs::path aside = file_.string() + ".corrupt-" + stamp;
  fs::rename(file_, aside, error);
  // A leftover write-ahead log belongs to the old database and must not be applied to the new one.
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(file_.string() + suffix, error);
  if (open_file()) {
    log::error(kLogTarget, "Response cache file {} {}: set aside as {}, starting empty", file_.string(), why,
               aside.string());
    return;
  }
  log::error(kLogTarget, "Response cache file {} {}: caching is off for this run", file_.string(), why);
}

// May close the connection and finalize every member statement, so callers reset theirs first and
// touch none afterwards.
void SqliteStore::failed(int code) {
  const auto now = Clock::now();
  if (is_damage(code) && role_ == Role::Reader) {
    // The writer sets the file aside; the reader opens whatever is there a moment later.
    close();
    reopen_at_ = now + std::chrono::seconds(1);
    return;
  }
  if (is_damage(code)) {
    set_aside("is damaged");
    return;
  }
  if (!warnings_.admit()) return;
  log::warn(kLogTarget, "Response cache: {}", sqlite3_errstr(code));
}

std::optional<SqliteStore::Found> SqliteStore::find(const std::string& key, Clock::time_point now) {
  // At most one attempt a second. The time is the real clock, as in failed, not the caller's
  // `now`, which may be moved by hand.
  if (db_ == nullptr && role_ == Role::Reader && Clock::now() >= reopen_at_) {
    reopen_at_ = Clock::now() + std::chrono::seconds(1);
    open_file();
  }
  if (db_ == nullptr) return std::nullopt;
  // SQLITE_STATIC means SQLite keeps only a pointer, so the key must outlive the step; each call
  // binds again before stepping.
  sqlite3_bind_text(find_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  sqlite3_bind_int64(find_, 2, millis(now));
  std::optional<Found> found;
  const int code = sqlite3_step(find_);
  if (code == SQLITE_ROW) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(find_, 0));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(find_, 0));
    // The bytes are copied before the reset, which invalidates SQLite's pointer. A zero-length
    // blob comes back as null, hence the "".
    found = Found{Stored{std::string(bytes == nullptr ? "" : bytes, size),
                         Clock::time_point(std::chrono::milliseconds(sqlite3_column_int64(find_, 1)))},
                  Clock::time_point(std::chrono::milliseconds(sqlite3_column_int64(find_, 2)))};
  }
  sqlite3_reset(find_);
  if (code != SQLITE_ROW && code != SQLITE_DONE) failed(code);
  return found;
}

void SqliteStore::touch(const std::string& key, Clock::time_point now) {
  if (db_ == nullptr) return;
  sqlite3_bind_text(touch_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  sqlite3_bind_int64(touch_, 2, millis(now));
  // With used_at at 100,000, a hit at 150,000 writes nothing (the limit is 90,000), while one at
  // 170,000 does (110,000). A key that has no row also ends in SQLITE_DONE.
  sqlite3_bind_int64(touch_, 3, millis(now) - kTouchEveryMs);
  const int code = sqlite3_step(touch_);
  sqlite3_reset(touch_);
  if (code != SQLITE_DONE) failed(code);
}

// IMMEDIATE takes the write lock now rather than at the first write. If that fails,
// in_transaction_ stays false, each statement commits by itself and commit() does nothing.
void SqliteStore::begin() {
  if (db_ != nullptr && sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
    in_transaction_ = true;
  }
}

void SqliteStore::commit() {
  // close() clears the flag too, so when a failure in mid-batch replaced the connection, no COMMIT
  // reaches the new one.
  if (db_ == nullptr || !in_transaction_) return;
  in_transaction_ = false;
  if (const int code = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); code != SQLITE_OK) {
    // Ends a transaction that a failed COMMIT left open; otherwise the next BEGIN would be refused
    // as nested.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    failed(code);
  }
}

std::uint64_t SqliteStore::size_of(const std::string& key) {
  sqlite3_bind_text(size_of_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  std::uint64_t size = 0;
  if (sqlite3_step(size_of_) == SQLITE_ROW) size = static_cast<std::uint64_t>(sqlite3_column_int64(size_of_, 0));
  sqlite3_reset(size_of_);
  return size;
}

void SqliteStore::put(const std::string& key, const std::string& value, Clock::time_point now,
                      std::chrono::milliseconds ttl) {
  if (db_ == nullptr) return;
  const std::uint64_t size = key.size() + value.size();
  if (size > max_bytes_) return;  // could never fit
  // Read before the insert, because REPLACE deletes the old row and its size with it.
  const std::uint64_t replaced = size_of(key);
  sqlite3_bind_text(put_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  sqlite3_bind_blob64(put_, 2, value.data(), value.size(), SQLITE_STATIC);
  sqlite3_bind_int64(put_, 3, static_cast<std::int64_t>(size));
  sqlite3_bind_int64(put_, 4, millis(now));
  sqlite3_bind_int64(put_, 5, millis(now + ttl));
  const int code = sqlite3_step(put_);
  sqlite3_reset(put_);
  if (code != SQLITE_DONE) {
    failed(code);
    return;
  }
  // With 1,000 bytes stored, a 300-byte entry replacing one of 200 gives 1,100. The min keeps the
  // unsigned subtraction from wrapping below zero.
  stored_bytes_ = stored_bytes_ + size - std::min(replaced, stored_bytes_ + size);
  if (replaced == 0) ++stored_entries_;  // a stored entry has at least its key's bytes
  if (++puts_ % kSweepEvery == 0) sweep_expired(now);
  if (stored_bytes_ > max_bytes_) evict_until_within_bound();
}

void SqliteStore::sweep_expired(Clock::time_point now) {
  sqlite3_stmt* sweep = nullptr;
  // RETURNING hands back each deleted row, in the column order dropped reads: size, then key.
  if (prepare(sweep, "DELETE FROM entries WHERE expires_at <= ?1 RETURNING size, key")) {
    sqlite3_bind_int64(sweep, 1, millis(now));
    while (sqlite3_step(sweep) == SQLITE_ROW) {
      dropped(sweep);
    }
  }
  sqlite3_finalize(sweep);
}

// Deletes the least recently used entries, eight a round; used_at can lag by up to a minute
// because touch skips frequent hits. A bound of 1,000 gives a target of 900, and dividing first
// keeps the product from overflowing.
void SqliteStore::evict_until_within_bound() {
  // Down to 90 % of the bound, so that the next insertions do not each evict again.
  const std::uint64_t target = max_bytes_ / 10 * 9;
  sqlite3_stmt* oldest = nullptr;
  if (prepare(oldest, "DELETE FROM entries WHERE key IN (SELECT key FROM entries ORDER BY used_at LIMIT ?1)"
                      " RETURNING size, key")) {
    // A few entries a round: past the target by at most that many.
    for (int round = 0; round < 100'000 && stored_bytes_ > target; ++round) {
      sqlite3_bind_int64(oldest, 1, 8);
      bool deleted = false;
      while (sqlite3_step(oldest) == SQLITE_ROW) {
        deleted = true;
        dropped(oldest);
      }
      sqlite3_reset(oldest);
      // An empty table or a failing step deletes nothing; stopping here avoids spinning through
      // the remaining rounds.
      if (!deleted) break;
    }
  }
  sqlite3_finalize(oldest);
}

// The statement must stand on a row, and the key's text is valid only until its next step. Both
// totals stop at zero instead of wrapping.
void SqliteStore::dropped(sqlite3_stmt* row) {
  stored_bytes_ -= std::min(stored_bytes_, static_cast<std::uint64_t>(sqlite3_column_int64(row, 0)));
  stored_entries_ -= std::min<std::uint64_t>(stored_entries_, 1);
  if (filter_ == nullptr) return;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, 1));
  filter_->remove(std::string_view(text == nullptr ? "" : text, static_cast<std::size_t>(sqlite3_column_bytes(row, 1))));
}

void SqliteStore::fill_filter() {
  if (filter_ == nullptr) return;
  sqlite3_stmt* keys = nullptr;
  if (prepare(keys, "SELECT key FROM entries")) {
    while (sqlite3_step(keys) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(keys, 0));
      filter_->add(std::string_view(text == nullptr ? "" : text, static_cast<std::size_t>(sqlite3_column_bytes(keys, 0))));
    }
  }
  sqlite3_finalize(keys);
  // Comes after the keys are added, because the backend's lookup takes a "no" from the filter as a
  // sure miss.
  filter_->set_complete();
}

void SqliteStore::refresh_stored_bytes() {
  sqlite3_stmt* sum = nullptr;
  stored_bytes_ = 0;
  stored_entries_ = 0;
  if (db_ == nullptr) return;
  // total() returns 0.0 for an empty table where sum() would return null. It is a floating value,
  // hence the read as a double.
  if (prepare(sum, "SELECT total(size), count(*) FROM entries") && sqlite3_step(sum) == SQLITE_ROW) {
    stored_bytes_ = static_cast<std::uint64_t>(sqlite3_column_double(sum, 0));
    stored_entries_ = static_cast<std::uint64_t>(sqlite3_column_int64(sum, 1));
  }
  sqlite3_finalize(sum);
}

}  // namespace quorvane::cache

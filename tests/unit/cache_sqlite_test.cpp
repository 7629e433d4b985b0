/*
 * Checks SqliteBackend against a real database file in a temporary directory. Insertions are
 * queued for a SQLite thread, so tests call drain() before they look at the file or rely on a
 * stored entry, and lookups are coroutines run to completion. A clock moved by hand drives expiry
 * and recency, and the before_job hook lets a test stall or count the work of that thread. Some
 * tests open the file with SQLite directly to compare the backend's view with what is stored.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "cache/sqlite_backend.hpp"
#include "log/log.hpp"
#include "support/process.hpp"
#include "support/run_awaitable.hpp"

namespace quorvane::cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::testing::run;
using SysClock = std::chrono::system_clock;

// A wall clock the test moves by hand.
struct ManualClock {
  // Shared with each function handed out, so a backend sees later advances and never outlives the
  // count. It is atomic because the backend may read the time on its own thread while the test
  // moves it.
  std::shared_ptr<std::atomic<SysClock::rep>> ticks =
      std::make_shared<std::atomic<SysClock::rep>>(SysClock::now().time_since_epoch().count());
  void advance(SysClock::duration by) { ticks->fetch_add(by.count()); }
  std::function<SysClock::time_point()> function() const {
    return [ticks = ticks] { return SysClock::time_point(SysClock::duration(ticks->load())); };
  }
};

// Backends made in one test share the file and the clock, so a second make() acts as a restart.
// They are locals of the test body and so are gone before dir_ is destroyed.
class SqliteBackendTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "nested" / "cache" / "responses.sqlite3"; }
  std::unique_ptr<SqliteBackend> make(std::uint64_t max_bytes = 1 << 20) {
    SqliteOptions options;
    options.file = file();
    options.max_bytes = max_bytes;
    // Generous: these tests check answers, not speed, and may run under sanitizers.
    options.lookup_deadline = 2s;
    options.clock = clock_.function();
    return std::make_unique<SqliteBackend>(std::move(options));
  }
  static std::optional<Stored> find(SqliteBackend& backend, std::string key) {
    return run(backend.lookup(std::move(key)));
  }

  quorvane::test::TempDir dir_;
  ManualClock clock_;
};

TEST_F(SqliteBackendTest, StoredValueComesBackWithItsTime) {
  auto backend = make();
  EXPECT_FALSE(find(*backend, "k1"));
  const auto stored_at = clock_.function()();
  // The explicit length keeps the zero byte; built from the literal alone, the string would end
  // after "v".
  backend->insert("k1", std::string("v\0alue", 6), 1min);
  backend->drain();
  auto found = find(*backend, "k1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->value, std::string("v\0alue", 6));
  // The times are compared in whole milliseconds, so a finer part of the clock reading may be lost
  // in storage.
  EXPECT_EQ(std::chrono::floor<std::chrono::milliseconds>(found->stored_at),
            std::chrono::floor<std::chrono::milliseconds>(stored_at));
  EXPECT_FALSE(find(*backend, "k2"));
}

TEST_F(SqliteBackendTest, EntriesExpireAfterTheirTimeToLive) {
  auto backend = make();
  backend->insert("k", "v", 10min);
  backend->drain();
  clock_.advance(10min - 1s);
  EXPECT_TRUE(find(*backend, "k"));
  // The two checks fall at 9min 59s and 10min 1s, one on each side of the limit.
  clock_.advance(2s);
  EXPECT_FALSE(find(*backend, "k"));
}

TEST_F(SqliteBackendTest, EntriesSurviveARestart) {
  make()->insert("k", "v", 1h);  // the destructor finishes queued insertions
  // The first backend was a temporary and is already destroyed, so the value can come only from
  // the file.
  auto backend = make();
  auto found = find(*backend, "k");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->value, "v");
}

TEST_F(SqliteBackendTest, DirectoryAndFilesArePrivate) {
  auto backend = make();
  backend->insert("k", "v", 1h);
  backend->drain();
  for (const fs::path& dir : {file().parent_path(), file().parent_path().parent_path()}) {
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  }
  // SQLite normally deletes the -wal file when the last connection closes, so the backend must
  // still be open here.
  for (const fs::path& f : {file(), fs::path(file().string() + "-wal")}) {
    ASSERT_TRUE(fs::exists(f)) << f;
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << f;
  }
}

TEST_F(SqliteBackendTest, DamagedFileIsSetAsideWithOneErrorAndTheCacheStartsEmpty) {
  fs::create_directories(file().parent_path());
  std::string garbage(64 * 1024, '\x5a');
  // A SQLite file starts with a 16-byte signature. These 16 characters replace it, so the file
  // cannot be taken for a database.
  garbage.replace(0, 16, "not a database!!");
  { std::ofstream(file(), std::ios::binary) << garbage; }

  // Capturing starts before the backend opens the file, and at trace level, so any further message
  // would break the count of one below.
  log::Capture capture("quorvane::cache=trace");
  auto backend = make();
  EXPECT_FALSE(find(*backend, "k"));
  backend->insert("k", "v", 1h);
  backend->drain();
  EXPECT_TRUE(find(*backend, "k"));

  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1U) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], ::testing::StartsWith("ERROR quorvane::cache: Response cache file "));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("set aside as"));
  std::vector<fs::path> aside;
  for (const auto& item : fs::directory_iterator(file().parent_path())) {
    // The rest of the name is left open, so the file is found by its prefix.
    if (item.path().filename().string().starts_with("responses.sqlite3.corrupt-")) aside.push_back(item.path());
  }
  ASSERT_EQ(aside.size(), 1U);
  EXPECT_EQ(quorvane::test::read_file(aside[0]), garbage);
}

TEST_F(SqliteBackendTest, LeastRecentlyUsedEntriesGoFirstPastTheBound) {
  // 200 values of 1000 bytes are about three times this bound of 65536, so at most 65 of them fit.
  constexpr std::uint64_t kBound = 64 * 1024;
  auto backend = make(kBound);
  const std::string value(1000, 'x');
  backend->insert("keep", value, 1h);
  backend->drain();
  for (int i = 0; i < 200; ++i) {
    // "keep" is used after the others were stored; the last-use time must move for it to
    // count as recent, so the clock moves past the refresh interval.
    if (i % 20 == 0) {
      clock_.advance(2min);
      backend->drain();
      ASSERT_TRUE(find(*backend, "keep")) << i;
      // Lets work left by the lookup finish before the clock moves. The second added next makes
      // the following entries newer than this use of "keep", whose last use comes at i = 180, with
      // 20 insertions still to follow.
      backend->drain();
      clock_.advance(1s);
    }
    backend->insert("k" + std::to_string(i), value, 1h);
  }
  backend->drain();
  EXPECT_TRUE(find(*backend, "keep"));
  EXPECT_TRUE(find(*backend, "k199"));
  EXPECT_FALSE(find(*backend, "k0"));

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* sum = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT total(size), count(*) FROM entries", -1, &sum, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(sum), SQLITE_ROW);
  EXPECT_LE(sqlite3_column_double(sum, 0), static_cast<double>(kBound));
  // Guards against evicting far too much: an almost empty file would also satisfy the bound.
  EXPECT_GT(sqlite3_column_int(sum, 1), 30);
  sqlite3_finalize(sum);
  sqlite3_close(db);
}

// What the file holds, counted by SQLite itself.
Backend::Size counted_in(const fs::path& file) {
  // Stays at its default when the file cannot be opened or read, which a caller sees as a size
  // that does not match.
  Backend::Size size;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* sum = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT total(size), count(*) FROM entries", -1, &sum, nullptr) == SQLITE_OK &&
        sqlite3_step(sum) == SQLITE_ROW) {
      // The query returns the total first and the count second, while Size takes entries before
      // bytes, hence the swapped columns.
      size = {static_cast<std::uint64_t>(sqlite3_column_int64(sum, 1)),
              static_cast<std::uint64_t>(sqlite3_column_double(sum, 0))};
    }
    // The statement has to be finalized before the close, which otherwise fails as busy. Both
    // calls accept null, so the failure paths need no branch of their own.
    sqlite3_finalize(sum);
  }
  sqlite3_close(db);
  return size;
}

TEST_F(SqliteBackendTest, ItsSizeIsWhatTheFileHoldsThroughReplacementEvictionExpiryAndARestart) {
  const auto expect_counted = [&](SqliteBackend& backend, const char* when) {
    // Without this, queued insertions could land between the two counts and make them differ.
    backend.drain();
    const auto size = backend.size();
    ASSERT_TRUE(size) << when;
    const auto counted = counted_in(file());
    EXPECT_EQ(size->entries, counted.entries) << when;
    EXPECT_EQ(size->bytes, counted.bytes) << when;
  };
  auto backend = make(64 * 1024);
  const std::string value(1000, 'x');
  backend->insert("a", value, 1h);
  backend->insert("b", value, 1h);
  expect_counted(*backend, "two entries");
  EXPECT_EQ(backend->size()->entries, 2U);
  // Replacing a key must take off the old 1000 bytes and leave the entry count at 2.
  backend->insert("a", std::string(10, 'y'), 1h);
  expect_counted(*backend, "one replaced by a shorter value");
  EXPECT_EQ(backend->size()->entries, 2U);
  for (int i = 0; i < 100; ++i) backend->insert("k" + std::to_string(i), value, 1min);
  expect_counted(*backend, "past the bound");
  EXPECT_LE(backend->size()->bytes, 64U * 1024);
  // Expired entries are swept every few hundred insertions.
  clock_.advance(2min);
  // Only three keys are used, so these 300 insertions are nearly all replacements. They are there
  // to reach the sweep that removes the one-minute entries.
  for (int i = 0; i < 300; ++i) backend->insert("short" + std::to_string(i % 3), "v", 1h);
  expect_counted(*backend, "after a sweep");
  // Closes the file first, so the reopened backend has to work out its size from the stored rows.
  backend.reset();
  auto reopened = make(64 * 1024);
  expect_counted(*reopened, "reopened");
  EXPECT_GE(reopened->size()->entries, 3U);
}

TEST_F(SqliteBackendTest, ALookupThatDoesNotAnswerInTimeIsAMiss) {
  std::mutex hold;
  SqliteOptions options;
  options.file = file();
  options.lookup_deadline = 5ms;
  // Each job first takes the mutex, so the test stops the SQLite thread simply by holding it. The
  // mutex is declared before the backend and therefore outlives it.
  options.before_job = [&hold] { const std::lock_guard wait(hold); };
  make()->insert("k", "v", 1h);  // in the file, not in the memory of the backend below
  SqliteBackend backend(std::move(options));
  backend.drain();

  {
    // The SQLite thread is held (a disk that stalls): lookups give up at their deadline.
    const std::lock_guard stall(hold);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(run(backend.lookup("k")));
  }
  // The lookups given up above may still be queued; once they are through, the same key is found,
  // so a timeout leaves no lasting miss.
  backend.drain();
  EXPECT_TRUE(run(backend.lookup("k")));
}

TEST_F(SqliteBackendTest, MemoryAndTheKeyFilterSpareTripsToTheFile) {
  auto jobs = std::make_shared<std::atomic<int>>(0);
  SqliteOptions options;
  options.file = file();
  options.lookup_deadline = 2s;
  options.before_job = [jobs] { ++*jobs; };
  // This backend comes from make() and has no before_job hook, so its work is not counted.
  make()->insert("old", "v", 1h);  // in the file before the backend below starts
  SqliteBackend backend(std::move(options));
  backend.insert("new", "v", 1h);
  backend.drain();

  struct Case {
    const char* key;
    bool found;
    bool asks_the_file;
  };
  // "new" is answered from memory; "old" from the file, then from memory.
  const Case cases[] = {{"absent", false, false}, {"old", true, true}, {"old", true, false},
                        {"new", true, false},     {"absent", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const int before = jobs->load();
    EXPECT_EQ(run(backend.lookup(c.key)).has_value(), c.found);
    // A job may still be queued when the lookup returns, so the count is read only after draining.
    backend.drain();
    EXPECT_EQ(jobs->load() > before, c.asks_the_file);
  }
}

TEST_F(SqliteBackendTest, ConcurrentLookupsFromEveryLoopAllHit) {
  auto backend = make();
  constexpr int kKeys = 16;
  for (int i = 0; i < kKeys; ++i) backend->insert("k" + std::to_string(i), "value" + std::to_string(i), 1h);
  backend->drain();

  constexpr int kLoops = 4;
  constexpr int kPerLoop = 200;
  std::atomic<int> hits{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int loop = 0; loop < kLoops; ++loop) {
    threads.emplace_back([&, loop] {
      boost::asio::io_context io;
      for (int n = 0; n < kPerLoop; ++n) {
        // Nothing runs until io.run(), so all 200 lookups of a loop are started together. `n` and
        // `loop` are copied because the iteration is over by then.
        boost::asio::co_spawn(
            io,
            [&, n, loop]() -> boost::asio::awaitable<void> {
              // The offset makes the loops ask for different keys at the same step: at n = 0 they
              // want k0, k1, k2 and k3.
              const int i = (n + loop) % kKeys;
              auto found = co_await backend->lookup("k" + std::to_string(i));
              if (!found) co_return;
              ++hits;
              if (found->value != "value" + std::to_string(i)) ++wrong;
            },
            boost::asio::detached);
      }
      io.run();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // All 800 lookups must hit, so one that timed out under load fails here too.
  EXPECT_EQ(hits.load(), kLoops * kPerLoop);
}

}  // namespace
}  // namespace quorvane::cache

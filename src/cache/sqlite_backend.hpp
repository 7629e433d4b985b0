#pragma once
// The response cache in one SQLite file under cache-dir, for a single proxy. The file is
// reached from two threads of its own (one reads, one writes) through bounded queues: a
// worker's loop never waits on SQLite, and a lookup never waits behind a write. In front
// of the file: the recent answers in memory (a hit without leaving the loop) and the set
// of keys the file holds (a sure miss without leaving it either). A lookup that does not come back within its deadline is a miss; the
// late answer is dropped.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "cache/backend.hpp"
#include "cache/hot_entries.hpp"
#include "cache/key_filter.hpp"

namespace quorvane::cache {

class SqliteStore;

struct SqliteOptions {
  std::filesystem::path file;
  std::uint64_t max_bytes = 512ULL * 1024 * 1024;
  std::chrono::microseconds lookup_deadline{5000};
  // The wall clock used for storing times and expiries (tests move it by hand).
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
  // Tests: runs on the SQLite thread before each job (to hold it and show the deadline).
  std::function<void()> before_job;
};

class SqliteBackend final : public Backend {
 public:
  // Starts the thread, which opens (or sets aside and recreates) the file.
  explicit SqliteBackend(const SqliteOptions& options);
  // Finishes the queued insertions, then stops the thread.
  ~SqliteBackend() override;
  SqliteBackend(const SqliteBackend&) = delete;
  SqliteBackend& operator=(const SqliteBackend&) = delete;

  boost::asio::awaitable<std::optional<Stored>> lookup(std::string key) override;
  void insert(std::string key, std::string value, std::chrono::milliseconds ttl) override;
  std::optional<Size> size() const override;

  // Blocks until everything queued so far is done (tests, benchmarks, shutdown).
  void drain();

 private:
  struct Worker;
  struct Rendezvous;
  using Job = std::function<void(SqliteStore&)>;
  Job lookup_job(std::shared_ptr<Rendezvous> meeting, std::string key);

  KeyFilter filter_;
  std::unique_ptr<Worker> writer_;
  std::unique_ptr<Worker> reader_;
  std::chrono::microseconds lookup_deadline_;
  std::function<std::chrono::system_clock::time_point()> clock_;
  HotEntries hot_;
};

}  // namespace quorvane::cache

#include "cache/sqlite_backend.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "cache/sqlite_store.hpp"

namespace quorvane::cache {
namespace asio = boost::asio;

namespace {

// Past this many waiting jobs new ones are refused (a lookup is then a miss, an
// insertion dropped): memory stays bounded when the disk stalls.
constexpr std::size_t kMaxQueuedJobs = 4096;
// The answers kept in memory in front of the file: an eighth of the file's bound, at most this.
constexpr std::uint64_t kMaxHotBytes = 64ULL * 1024 * 1024;

// One lookup's meeting point. The timer lives in the waiting coroutine's frame, on its
// loop; the SQLite thread only posts the answer to that loop, and only while the lookup
// still waits (checked under the mutex, so nothing is posted to a loop after the lookup
// has returned, when the loop may be gone).
}  // namespace

struct SqliteBackend::Rendezvous {
  explicit Rendezvous(asio::any_io_executor executor) : executor(std::move(executor)) {}
  asio::any_io_executor executor;
  std::mutex mutex;
  bool abandoned = false;  // the lookup returned
  bool answered = false;
  std::optional<Stored> result;
  asio::steady_timer* timer = nullptr;  // touched on the loop only
};

// One thread with its own connection and queue. Lookups and writes have a worker each
// (WAL lets a reader run beside the writer), so a lookup never waits behind an insertion.
struct SqliteBackend::Worker {
  using Job = std::function<void(SqliteStore&)>;

  Worker(const SqliteOptions& options, SqliteStore::Role role, KeyFilter* filter,
         std::shared_future<void> opened_first)
      : clock(options.clock), before_job(options.before_job), store(options.file, options.max_bytes, role, filter) {
    thread = std::thread([this, opened_first = std::move(opened_first)] {
      if (opened_first.valid()) opened_first.wait();
      store.open();
      publish_size();
      {
        const std::lock_guard lock(mutex);
        started = true;
      }
      idle.notify_all();
      opened.set_value();
      run();
    });
  }

  bool push(Job job) {
    bool asleep = false;
    {
      const std::lock_guard lock(mutex);
      if (jobs.size() >= kMaxQueuedJobs || stopping) return false;
      jobs.push_back(std::move(job));
      asleep = waiting;
    }
    // A busy thread finds the job when its batch is done: no wake-up call for it.
    if (asleep) wake.notify_one();
    return true;
  }

  // The writer finishes its queue; the reader drops its own: nobody waits for those
  // answers any more, and their loops may be gone.
  void stop() {
    {
      const std::lock_guard lock(mutex);
      stopping = true;
      if (store.role() == SqliteStore::Role::Reader) jobs.clear();
    }
    wake.notify_one();
    if (thread.joinable()) thread.join();
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      waiting = true;
      wake.wait(lock, [this] { return stopping || !jobs.empty(); });
      waiting = false;
      if (jobs.empty()) return;  // stopping, and everything queued is done
      std::deque<Job> batch;
      batch.swap(jobs);
      busy = true;
      lock.unlock();
      // Everything queued meanwhile in one transaction: one commit for many insertions.
      const bool writes = store.role() == SqliteStore::Role::Writer;
      if (writes) store.begin();
      for (Job& job : batch) {
        if (before_job) before_job();
        job(store);
      }
      if (writes) {
        store.commit();
        publish_size();
      }
      batch.clear();
      lock.lock();
      busy = false;
      if (jobs.empty()) idle.notify_all();
    }
  }

  // Read at scrape time from other threads.
  void publish_size() {
    entries.store(store.stored_entries(), std::memory_order_relaxed);
    bytes.store(store.stored_bytes(), std::memory_order_relaxed);
  }

  void drain() {
    std::unique_lock lock(mutex);
    idle.wait(lock, [this] { return started && jobs.empty() && !busy; });
  }

  std::function<std::chrono::system_clock::time_point()> clock;
  std::function<void()> before_job;
  SqliteStore store;
  std::promise<void> opened;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<Job> jobs;
  bool stopping = false;
  bool started = false;  // the file is open (or could not be)
  bool busy = false;
  bool waiting = false;  // in wake.wait: a new job must wake it
  std::atomic<std::uint64_t> entries{0};
  std::atomic<std::uint64_t> bytes{0};
  std::thread thread;
};

SqliteBackend::SqliteBackend(const SqliteOptions& options)
    : lookup_deadline_(options.lookup_deadline),
      clock_(options.clock),
      hot_(std::min<std::uint64_t>(options.max_bytes / 8, kMaxHotBytes)) {
  // The writer opens the file first (and sets a damaged one aside); the reader then
  // opens whatever file is there.
  writer_ = std::make_unique<Worker>(options, SqliteStore::Role::Writer, &filter_, std::shared_future<void>());
  reader_ = std::make_unique<Worker>(options, SqliteStore::Role::Reader, nullptr,
                                     writer_->opened.get_future().share());
}

SqliteBackend::~SqliteBackend() {
  reader_->stop();
  writer_->stop();
}

void SqliteBackend::drain() {
  reader_->drain();
  writer_->drain();
}

// What the reader thread does for one lookup (not a coroutine itself: the lambdas live
// on the SQLite thread and on the caller's loop, never in the waiting frame).
SqliteBackend::Job SqliteBackend::lookup_job(std::shared_ptr<Rendezvous> meeting, std::string key) {
  return [meeting = std::move(meeting), reader = reader_.get(), writer = writer_.get(), hot = &hot_,
          key = std::move(key)](SqliteStore& store) {
    {
      const std::lock_guard lock(meeting->mutex);
      if (meeting->abandoned) return;
    }
    const auto now = reader->clock();
    auto found = store.find(key, now);
    if (!found) {
      const std::lock_guard lock(meeting->mutex);
      if (meeting->abandoned) return;
      asio::post(meeting->executor, [meeting] {
        const std::lock_guard on_loop(meeting->mutex);
        if (meeting->abandoned) return;
        meeting->answered = true;
        meeting->timer->cancel();
      });
      return;
    }
    hot->put(key, found->stored.value, found->stored.stored_at, found->expires_at);
    {
      const std::lock_guard lock(meeting->mutex);
      if (meeting->abandoned) return;
      asio::post(meeting->executor, [meeting, stored = std::move(found->stored)]() mutable {
        const std::lock_guard on_loop(meeting->mutex);
        if (meeting->abandoned) return;
        meeting->result = std::move(stored);
        meeting->answered = true;
        meeting->timer->cancel();
      });
    }
    // After the answer is on its way, and on the writer: the last-use update costs the
    // caller nothing.
    writer->push([key, now](SqliteStore& writing) { writing.touch(key, now); });
  };
}

asio::awaitable<std::optional<Stored>> SqliteBackend::lookup(std::string key) {
  if (auto hot = hot_.find(key, clock_())) co_return hot;
  if (!filter_.may_hold(key)) co_return std::nullopt;  // surely absent: no trip to SQLite
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, lookup_deadline_);
  auto meeting = std::make_shared<Rendezvous>(executor);
  meeting->timer = &timer;
  const bool queued = reader_->push(lookup_job(meeting, std::move(key)));
  if (!queued) co_return std::nullopt;
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  const std::lock_guard lock(meeting->mutex);
  meeting->abandoned = true;
  if (!meeting->answered) co_return std::nullopt;
  co_return std::move(meeting->result);
}

std::optional<Backend::Size> SqliteBackend::size() const {
  return Size{writer_->entries.load(std::memory_order_relaxed), writer_->bytes.load(std::memory_order_relaxed)};
}

void SqliteBackend::insert(std::string key, std::string value, std::chrono::milliseconds ttl) {
  // Known at once, and kept in memory: a lookup soon after is answered from there.
  filter_.add(key);
  const auto now = clock_();
  hot_.put(key, value, now, now + ttl);
  Worker* worker = writer_.get();
  worker->push([worker, key = std::move(key), value = std::move(value), ttl](SqliteStore& store) {
    store.put(key, value, worker->clock(), ttl);
  });
}

}  // namespace quorvane::cache

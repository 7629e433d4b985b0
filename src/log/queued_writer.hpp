#pragma once
// A bounded line queue drained by one background thread into a sink (the console or
// the daily file). Logging threads only append to the queue: a full queue drops the
// new line and counts it, so a sink that stalls (a pipe nobody reads, a slow disk)
// never holds up the caller. Lines reach the sink whole and in the order queued,
// gathered for about a millisecond so that a busy process writes them in batches.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quorvane::log {

// Where the writer thread puts lines; called from that thread only.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // `lines` holds one or more whole lines, all logged on UTC day `day`.
  virtual void write(std::chrono::sys_days day, std::string_view lines) = 0;
};

// Writes to a descriptor the process does not own (standard output).
class DescriptorSink final : public LineSink {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) {}
  void write(std::chrono::sys_days day, std::string_view lines) override;

 private:
  int fd_;
};

class QueuedWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 128'000;
  // Long lines fill memory long before the line count: the bytes held are capped too.
  static constexpr std::size_t kDefaultByteCapacity = 16 * 1024 * 1024;

  // Starts the writer thread. At most `capacity` lines and `byte_capacity` bytes are
  // held (queued or being written) at once.
  explicit QueuedWriter(std::unique_ptr<LineSink> sink, std::size_t capacity = kDefaultCapacity,
                        std::size_t byte_capacity = kDefaultByteCapacity);
  // Writes what is still queued, then stops the thread.
  ~QueuedWriter();
  QueuedWriter(const QueuedWriter&) = delete;
  QueuedWriter& operator=(const QueuedWriter&) = delete;

  // Never blocks on the sink: a full queue (in lines or in bytes) drops the line and
  // counts it.
  void push(std::chrono::sys_days day, std::string line);
  // Waits until every line queued so far has been written, at most until `deadline`.
  bool flush_until(std::chrono::steady_clock::time_point deadline);
  bool flush(std::chrono::milliseconds limit) {
    return flush_until(std::chrono::steady_clock::now() + limit);
  }
  std::uint64_t dropped() const;

  // Test hook: while paused the writer thread takes nothing from the queue.
  void pause(bool paused);

 private:
  struct Entry {
    std::chrono::sys_days day;
    std::string line;
  };
  void run();
  void write_batch(const std::deque<Entry>& batch);

  std::unique_ptr<LineSink> sink_;
  const std::size_t capacity_;
  const std::size_t byte_capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<Entry> queue_;
  std::uint64_t dropped_ = 0;
  std::size_t in_flight_ = 0;
  std::size_t bytes_held_ = 0;  // of the queue and the batch being written
  bool paused_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quorvane::log

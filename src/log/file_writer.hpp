#pragma once
// The daily log file: `prefix.YYYY-MM-DD` (UTC date; the date alone for an empty
// prefix), opened for appending, the next day's file opened at the first line
// written after UTC midnight. Lines are queued by the logging threads and written
// by one background thread; a full queue drops new lines instead of waiting.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quorvane::log {

// Writes all of `text` to `fd`, retrying after signals; a failed write loses the rest.
void write_all(int fd, std::string_view text);

// The file name for `day` under `prefix`, relative to the working directory.
std::string daily_file_name(const std::string& prefix, std::chrono::sys_days day);

// One open daily file; not thread-safe (owned by the writer thread).
class DailyFile {
 public:
  explicit DailyFile(std::string prefix) : prefix_(std::move(prefix)) {}
  ~DailyFile();
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;

  // Makes the file of `day` the current one, creating its directory when missing.
  // Returns the operating system's error text on failure.
  std::optional<std::string> open_for(std::chrono::sys_days day);
  // Writes one line to the file of `day` (switching files when the day changed).
  // Lines that cannot be written are lost.
  void write(std::chrono::sys_days day, std::string_view line);

 private:
  std::string prefix_;
  int fd_ = -1;
  std::optional<std::chrono::sys_days> day_;
};

class FileWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 128'000;

  // Starts the writer thread; `file` must already be open for today.
  FileWriter(std::unique_ptr<DailyFile> file, std::size_t capacity = kDefaultCapacity);
  // Writes what is still queued, then stops the thread.
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Never blocks on the file: a full queue drops the line and counts it.
  void push(std::chrono::sys_days day, std::string line);
  // Waits (at most `limit`) until every queued line has been written.
  bool flush(std::chrono::milliseconds limit);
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

  std::unique_ptr<DailyFile> file_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<Entry> queue_;
  std::uint64_t dropped_ = 0;
  std::size_t in_flight_ = 0;
  bool paused_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quorvane::log

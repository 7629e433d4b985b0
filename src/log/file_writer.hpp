#pragma once
// The daily log file: `prefix.YYYY-MM-DD` (UTC date; the date alone for an empty
// prefix), opened for appending, the next day's file opened at the first line
// written after UTC midnight. A QueuedWriter feeds it from its background thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "log/queued_writer.hpp"

namespace quorvane::log {

// Writes all of `text` to `fd`, retrying after signals; a failed write loses the rest.
void write_all(int fd, std::string_view text);

// The file name for `day` under `prefix`, relative to the working directory.
std::string daily_file_name(const std::string& prefix, std::chrono::sys_days day);

// One open daily file; not thread-safe (owned by the writer thread).
class DailyFile final : public LineSink {
 public:
  explicit DailyFile(std::string prefix) : prefix_(std::move(prefix)) {}
  ~DailyFile() override;
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;

  // Makes the file of `day` the current one, creating its directory when missing.
  // Returns the operating system's error text on failure.
  std::optional<std::string> open_for(std::chrono::sys_days day);
  // Writes lines to the file of `day` (switching files when the day changed).
  // Lines that cannot be written are lost.
  void write(std::chrono::sys_days day, std::string_view line) override;

 private:
  std::string prefix_;
  int fd_ = -1;
  std::optional<std::chrono::sys_days> day_;
};

}  // namespace quorvane::log

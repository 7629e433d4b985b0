#include "log/file_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "log/format.hpp"

namespace quorvane::log {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string daily_file_name(const std::string& prefix, std::chrono::sys_days day) {
  // A prefix ending in a slash names only a directory: the date is the file name.
  if (prefix.empty() || prefix.back() == '/') return prefix + date_text(day);
  return prefix + "." + date_text(day);
}

DailyFile::~DailyFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> DailyFile::open_for(std::chrono::sys_days day) {
  const std::filesystem::path path = daily_file_name(prefix_, day);
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return error.message();
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::string(std::strerror(errno));
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  day_ = day;
  return std::nullopt;
}

void DailyFile::write(std::chrono::sys_days day, std::string_view line) {
  if (day_ != day && open_for(day)) {
    // The new day's file cannot be opened: keep writing to the old one, if any.
    if (fd_ < 0) return;
  }
  write_all(fd_, line);
}

FileWriter::FileWriter(std::unique_ptr<DailyFile> file, std::size_t capacity)
    : file_(std::move(file)), capacity_(capacity), thread_([this] { run(); }) {}

FileWriter::~FileWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    paused_ = false;
  }
  wake_.notify_all();
  thread_.join();
}

void FileWriter::push(std::chrono::sys_days day, std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return;
    }
    queue_.push_back({day, std::move(line)});
  }
  wake_.notify_one();
}

bool FileWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return drained_.wait_for(lock, limit, [this] { return queue_.empty() && in_flight_ == 0; });
}

std::uint64_t FileWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void FileWriter::pause(bool paused) {
  {
    std::lock_guard lock(mutex_);
    paused_ = paused;
  }
  wake_.notify_all();
}

void FileWriter::write_batch(const std::deque<Entry>& batch) {
  // One write per run of lines of the same day.
  std::string chunk;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    chunk.append(batch[i].line);
    if (i + 1 == batch.size() || batch[i + 1].day != batch[i].day) {
      file_->write(batch[i].day, chunk);
      chunk.clear();
    }
  }
}

void FileWriter::run() {
  std::deque<Entry> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || (!paused_ && !queue_.empty()); });
    if (queue_.empty() && stopping_) return;
    // Take everything queued at once so the loggers are held up only for a swap.
    batch.swap(queue_);
    in_flight_ = batch.size();
    lock.unlock();
    write_batch(batch);
    batch.clear();
    lock.lock();
    in_flight_ = 0;
    if (queue_.empty()) drained_.notify_all();
  }
}

}  // namespace quorvane::log

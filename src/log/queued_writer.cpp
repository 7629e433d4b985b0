#include "log/queued_writer.hpp"

#include "log/file_writer.hpp"

namespace quorvane::log {
namespace {

// Once woken, the writer gathers lines this long before writing them, so a busy
// process pays one wake-up and one write per gathering instead of one per line.
// Loggers do not wake a gathering writer (it is not waiting on the condition).
constexpr std::chrono::milliseconds kGatherTime{1};
// A queue this long is written at once.
constexpr std::size_t kGatherLines = 256;

}  // namespace

void DescriptorSink::write(std::chrono::sys_days, std::string_view lines) { write_all(fd_, lines); }

QueuedWriter::QueuedWriter(std::unique_ptr<LineSink> sink, std::size_t capacity, std::size_t byte_capacity)
    : sink_(std::move(sink)), capacity_(capacity), byte_capacity_(byte_capacity), thread_([this] { run(); }) {}

QueuedWriter::~QueuedWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    paused_ = false;
  }
  wake_.notify_all();
  thread_.join();
}

void QueuedWriter::push(std::chrono::sys_days day, std::string line) {
  {
    std::lock_guard lock(mutex_);
    // Lines taken by the writer count until written: at most capacity_ lines are held.
    if (queue_.size() + in_flight_ >= capacity_ || line.size() > byte_capacity_ - bytes_held_) {
      ++dropped_;
      return;
    }
    bytes_held_ += line.size();
    queue_.push_back({day, std::move(line)});
  }
  wake_.notify_one();
}

bool QueuedWriter::flush_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return drained_.wait_until(lock, deadline, [this] { return queue_.empty() && in_flight_ == 0; });
}

std::uint64_t QueuedWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void QueuedWriter::pause(bool paused) {
  {
    std::lock_guard lock(mutex_);
    paused_ = paused;
  }
  wake_.notify_all();
}

void QueuedWriter::write_batch(const std::deque<Entry>& batch) {
  // One write per run of lines of the same day.
  std::string chunk;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    chunk.append(batch[i].line);
    if (i + 1 == batch.size() || batch[i + 1].day != batch[i].day) {
      sink_->write(batch[i].day, chunk);
      chunk.clear();
    }
  }
}

void QueuedWriter::run() {
  std::deque<Entry> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || (!paused_ && !queue_.empty()); });
    if (queue_.empty() && stopping_) return;
    if (!stopping_ && queue_.size() < kGatherLines) {
      lock.unlock();
      std::this_thread::sleep_for(kGatherTime);
      lock.lock();
      if (paused_ && !stopping_) continue;
    }
    // Take everything queued at once so the loggers are held up only for a swap.
    batch.swap(queue_);
    in_flight_ = batch.size();
    lock.unlock();
    write_batch(batch);
    std::size_t written = 0;
    for (const Entry& entry : batch) written += entry.line.size();
    batch.clear();
    lock.lock();
    in_flight_ = 0;
    bytes_held_ -= written;
    if (queue_.empty()) drained_.notify_all();
  }
}

}  // namespace quorvane::log

// Process-wide log state: the installed filter and outputs, and the live captures.
//
// An installation is published through one atomic pointer and never freed (set-up
// runs once per process; tests may run it again), so enabled() and write() need no
// lock and are safe from any thread at any time, before set-up included.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "log/file_writer.hpp"
#include "log/queued_writer.hpp"
#include "log/filter.hpp"
#include "log/format.hpp"
#include "log/log.hpp"
#include "log/setup.hpp"

namespace quorvane::log {
namespace {

constexpr std::chrono::milliseconds kDrainLimit{2000};

struct Installation {
  FilterTable table;
  bool colours;
  std::shared_ptr<QueuedWriter> console;
  std::shared_ptr<QueuedWriter> file;
};

std::atomic<const Installation*> g_installed{nullptr};
std::atomic<int> g_live_captures{0};

// Every installation ever made, reachable so leak checkers see them as owned.
struct Installations {
  std::mutex mutex;
  std::vector<std::unique_ptr<Installation>> all;
};
Installations& installations() {
  static auto* all = new Installations;
  return *all;
}

// Flushes the queues when the entry's guard goes away (the process is about to
// end); the writer threads themselves stay for the life of the process.
struct GuardToken {
  ~GuardToken() { drain(kDrainLimit); }
};

// Both queues share one deadline; the writers run side by side, so a console nobody
// reads does not keep the file from being written.
bool drain_installation(const Installation& installation, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const bool file = !installation.file || installation.file->flush_until(deadline);
  const bool console = installation.console->flush_until(deadline);
  return file && console;
}

}  // namespace

// What one Capture records; the registry holds it through this base.
struct CaptureRecord {
  explicit CaptureRecord(std::string_view filter) : table(Filter::parse_or_info(filter)) {}
  const FilterTable table;
  std::mutex mutex;
  std::vector<std::string> lines;
};

struct Capture::State : CaptureRecord {
  using CaptureRecord::CaptureRecord;
};

namespace {

struct Captures {
  std::mutex mutex;
  std::vector<std::shared_ptr<CaptureRecord>> live;
};
Captures& captures() {
  static auto* all = new Captures;
  return *all;
}

bool captures_allow(std::string_view target, Level level) {
  if (g_live_captures.load(std::memory_order_acquire) == 0) return false;
  auto& registry = captures();
  std::lock_guard lock(registry.mutex);
  for (const auto& state : registry.live) {
    if (state->table.allows(target, level)) return true;
  }
  return false;
}

void record_in_captures(std::string_view target, Level level, std::string_view message) {
  if (g_live_captures.load(std::memory_order_acquire) == 0) return;
  auto& registry = captures();
  std::lock_guard lock(registry.mutex);
  for (const auto& state : registry.live) {
    if (!state->table.allows(target, level)) continue;
    std::string line;
    line.append(level_name(level)).append(" ").append(target).append(": ").append(message);
    std::lock_guard state_lock(state->mutex);
    state->lines.push_back(std::move(line));
  }
}

}  // namespace

bool enabled(std::string_view target, Level level) {
  const Installation* installed = g_installed.load(std::memory_order_acquire);
  if (installed != nullptr && installed->table.allows(target, level)) return true;
  return captures_allow(target, level);
}

void write(std::string_view target, Level level, std::string_view message) {
  const Installation* installed = g_installed.load(std::memory_order_acquire);
  if (installed != nullptr && installed->table.allows(target, level)) {
    const auto now = std::chrono::floor<std::chrono::microseconds>(Clock::now());
    LineParts parts{now, level, target, message, current_thread_number(), installed->colours};
    const auto day = std::chrono::floor<std::chrono::days>(now);
    installed->console->push(day, format_line(parts));
    if (installed->file) {
      parts.thread_number = 0;
      installed->file->push(day, format_line(parts));
    }
  }
  record_in_captures(target, level, message);
}

SetupResult setup_with(const SetupOptions& options) {
  SetupResult result;
  auto installation = std::make_unique<Installation>(Installation{
      FilterTable(Filter::parse_or_info(options.filter)), options.colours,
      std::make_shared<QueuedWriter>(std::make_unique<DescriptorSink>(options.console_fd),
                                     options.queue_capacity, options.queue_bytes),
      nullptr});
  if (options.file_prefix) {
    auto file = std::make_unique<DailyFile>(*options.file_prefix);
    const auto today = std::chrono::floor<std::chrono::days>(Clock::now());
    if (auto error = file->open_for(today)) {
      result.ok = false;
      result.error = std::move(*error);
      return result;
    }
    installation->file = std::make_shared<QueuedWriter>(std::move(file), options.queue_capacity, options.queue_bytes);
    result.guard = WriterGuard(std::make_shared<GuardToken>());
  }
  const Installation* previous = nullptr;
  {
    auto& all = installations();
    std::lock_guard lock(all.mutex);
    previous = g_installed.exchange(installation.get(), std::memory_order_acq_rel);
    all.all.push_back(std::move(installation));
  }
  // Lines queued for the outputs being replaced are written before set-up returns, so
  // a caller may close their descriptor afterwards (tests do).
  if (previous != nullptr) drain_installation(*previous, kDrainLimit);
  return result;
}

SetupResult setup(std::string_view filter, const std::optional<std::string>& file_prefix) {
  SetupOptions options;
  options.filter = filter;
  options.file_prefix = file_prefix;
  options.colours = colours_wanted(std::getenv("NO_COLOR"));
  return setup_with(options);
}

std::shared_ptr<QueuedWriter> installed_file_writer() {
  const Installation* installed = g_installed.load(std::memory_order_acquire);
  return installed != nullptr ? installed->file : nullptr;
}

std::shared_ptr<QueuedWriter> installed_console_writer() {
  const Installation* installed = g_installed.load(std::memory_order_acquire);
  return installed != nullptr ? installed->console : nullptr;
}

bool drain(std::chrono::milliseconds limit) {
  const Installation* installed = g_installed.load(std::memory_order_acquire);
  return installed == nullptr || drain_installation(*installed, limit);
}

Capture::Capture(std::string_view filter) : state_(std::make_shared<State>(filter)) {
  auto& registry = captures();
  std::lock_guard lock(registry.mutex);
  registry.live.push_back(state_);
  g_live_captures.fetch_add(1, std::memory_order_release);
}

Capture::~Capture() {
  auto& registry = captures();
  std::lock_guard lock(registry.mutex);
  std::erase(registry.live, std::static_pointer_cast<CaptureRecord>(state_));
  g_live_captures.fetch_sub(1, std::memory_order_release);
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

void Capture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->lines.clear();
}

}  // namespace quorvane::log

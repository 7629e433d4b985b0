#pragma once
// Logging front end used by every module. Messages are formatted only when the
// event passes the filter of its target; the outputs are installed by setup().
// Logging never blocks on an output: each output (console, file) has a bounded
// queue drained by its own writer thread.

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/field.hpp"

namespace quorvane::log {

inline constexpr std::string_view kMain = "quorvane";
inline constexpr std::string_view kServer = "quorvane::server";
inline constexpr std::string_view kConfig = "quorvane::config";
inline constexpr std::string_view kPipeline = "quorvane::pipeline";
inline constexpr std::string_view kIntent = "quorvane::intent";
inline constexpr std::string_view kLlm = "quorvane::llm";
inline constexpr std::string_view kGuard = "quorvane::guard";

enum class Level { Trace, Debug, Info, Warn, Error };

// Whether an event of this level and target would be written anywhere.
bool enabled(std::string_view target, Level level);
// Writes an already formatted event to every installed output.
void write(std::string_view target, Level level, std::string_view message);

// The format text is the program's own; every argument is escaped and cut on its way
// into the message (log/field.hpp), so one event is always one line.
template <class... A>
void emit(std::string_view target, Level level, fmt::format_string<A...> f, A&&... args) {
  if (!enabled(target, level)) return;
  if constexpr (sizeof...(A) == 0) {
    write(target, level, std::string_view(fmt::string_view(f)));
  } else {
    write(target, level, fmt::vformat(fmt::string_view(f), fmt::make_format_args(detail::loggable(args)...)));
  }
}
template <class... A>
void trace(std::string_view t, fmt::format_string<A...> f, A&&... a) { emit(t, Level::Trace, f, std::forward<A>(a)...); }
template <class... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) { emit(t, Level::Debug, f, std::forward<A>(a)...); }
template <class... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) { emit(t, Level::Info, f, std::forward<A>(a)...); }
template <class... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) { emit(t, Level::Warn, f, std::forward<A>(a)...); }
template <class... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) { emit(t, Level::Error, f, std::forward<A>(a)...); }

// Waits until every line logged so far has been written by every output, at most
// `limit` in all; false when lines were still queued at the limit. For exit paths.
bool drain(std::chrono::milliseconds limit);

// Held by the entry for the life of the process when there is a log file. The
// background writers run as long as the process does; dropping the guard writes
// out what is still queued (bounded wait), e.g. before a failure exit.
class WriterGuard {
 public:
  WriterGuard() = default;
  explicit WriterGuard(std::shared_ptr<void> writer) : writer_(std::move(writer)) {}
 private:
  std::shared_ptr<void> writer_;
};

// Installs the filter (an unparsable text falls back to "info") and the outputs:
// the console always, the daily file `file_prefix.YYYY-MM-DD` when given.
// Fails only when the log file cannot be created or opened; the error text is the
// underlying error.
struct SetupResult {
  bool ok = true;
  std::string error;  // set when !ok
  WriterGuard guard;
};
SetupResult setup(std::string_view filter, const std::optional<std::string>& file_prefix);

// For tests: while alive, records every event that passes the filter as
// "LEVEL target: message" (LEVEL in upper case, not padded), in order, and
// lets the given filter decide what passes (default: everything).
class Capture {
 public:
  explicit Capture(std::string_view filter = "trace");
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> lines() const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quorvane::log

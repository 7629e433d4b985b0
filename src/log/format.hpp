#pragma once
// Line layout shared by the console and the file:
//   2026-12-14T10:00:00.123456Z  INFO ThreadId(01) quorvane::server: message
// (the file leaves out the thread element). With colours the time stamp and the
// target are dim and the level has its own colour.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace quorvane::log {

using Clock = std::chrono::system_clock;
using Microseconds = std::chrono::time_point<Clock, std::chrono::microseconds>;

// Colours are on unless NO_COLOR holds a non-empty value (`no_color` is its value,
// nullptr when unset).
bool colours_wanted(const char* no_color);

// Upper-case name, not padded ("INFO", "WARN").
std::string_view level_name(Level level);

// "2026-12-14T10:00:00.123456Z", appended to `out`.
void append_timestamp(std::string& out, Microseconds time);
// "2026-12-14"
std::string date_text(std::chrono::sys_days day);

struct LineParts {
  Microseconds time;
  Level level;
  std::string_view target;
  std::string_view message;
  std::uint32_t thread_number = 0;  // 0: no thread element (file lines)
  bool colours = true;
};

// One whole line, ending in "\n".
std::string format_line(const LineParts& parts);

// Number of the calling thread in the order threads first asked for one, from 1.
std::uint32_t current_thread_number();

}  // namespace quorvane::log

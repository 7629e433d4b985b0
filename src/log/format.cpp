/*
 * Builds the text of a log line by appending pieces to one caller-owned string. The digit helper
 * underlies both the date and the clock part, and the level table supplies the name, the padded
 * name and the colour. Formatting takes everything from its arguments; the one piece of shared
 * mutable state is the counter that numbers threads.
 */
#include "log/format.hpp"

#include <array>
#include <atomic>

namespace quorvane::log {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

struct LevelStyle {
  std::string_view name;
  std::string_view padded;
  std::string_view colour;
};
// Indexed by Level.
constexpr std::array<LevelStyle, 5> kLevelStyles{{{"TRACE", "TRACE", "\x1b[35m"},
                                                  {"DEBUG", "DEBUG", "\x1b[34m"},
                                                  {"INFO", " INFO", "\x1b[32m"},
                                                  {"WARN", " WARN", "\x1b[33m"},
                                                  {"ERROR", "ERROR", "\x1b[31m"}}};

// Uses the enum value as an index with no range check, so a change to the order or number of
// levels must be made in the table too.
const LevelStyle& style(Level level) { return kLevelStyles[static_cast<std::size_t>(level)]; }

// Appends `value` as exactly `width` decimal digits.
void append_digits(std::string& out, std::uint64_t value, int width) {
  // Twenty digits hold any 64-bit value; `width` must not exceed that.
  std::array<char, 20> digits{};
  // Fills from the right, so 7 at width 2 gives "07". Digits beyond the width are lost: 123 would
  // give "23".
  for (int i = width - 1; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits.data(), static_cast<std::size_t>(width));
}

void append_date(std::string& out, std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  append_digits(out, static_cast<std::uint64_t>(static_cast<int>(ymd.year())), 4);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.day()), 2);
}

void append_thread(std::string& out, std::uint32_t number) {
  out.append("ThreadId(");
  // Two digits is a minimum here, not a fixed width: 7 gives "07", 123 stays "123".
  if (number < 10) out.push_back('0');
  out.append(std::to_string(number));
  out.push_back(')');
}

}  // namespace

bool colours_wanted(const char* no_color) { return no_color == nullptr || *no_color == '\0'; }

std::string_view level_name(Level level) { return style(level).name; }

std::string date_text(std::chrono::sys_days day) {
  std::string out;
  append_date(out, day);
  return out;
}

void append_timestamp(std::string& out, Microseconds time) {
  using namespace std::chrono;
  // Rounds down rather than toward zero, so the remainder is never negative: one microsecond
  // before the epoch becomes 23:59:59.999999 of the previous day.
  const auto day = floor<days>(time);
  const hh_mm_ss clock{time - day};
  append_date(out, sys_days{day});
  out.push_back('T');
  append_digits(out, static_cast<std::uint64_t>(clock.hours().count()), 2);
  out.push_back(':');
  append_digits(out, static_cast<std::uint64_t>(clock.minutes().count()), 2);
  out.push_back(':');
  append_digits(out, static_cast<std::uint64_t>(clock.seconds().count()), 2);
  out.push_back('.');
  append_digits(out, static_cast<std::uint64_t>(clock.subseconds().count()), 6);
  out.push_back('Z');
}

std::string format_line(const LineParts& parts) {
  const LevelStyle& level = style(parts.level);
  std::string line;
  // A starting size only: the fixed parts take 50 bytes with a two-digit thread number and colours
  // add 33, so the string may still grow.
  line.reserve(64 + parts.target.size() + parts.message.size());
  if (parts.colours) line.append(kDim);
  append_timestamp(line, parts.time);
  if (parts.colours) line.append(kReset);
  line.push_back(' ');
  if (parts.colours) line.append(level.colour);
  line.append(level.padded);
  if (parts.colours) line.append(kReset);
  line.push_back(' ');
  if (parts.thread_number != 0) {
    if (parts.colours) line.append(kDim);
    append_thread(line, parts.thread_number);
    if (parts.colours) line.append(kReset);
    line.push_back(' ');
  }
  if (parts.colours) line.append(kDim);
  line.append(parts.target);
  line.push_back(':');
  if (parts.colours) line.append(kReset);
  line.push_back(' ');
  line.append(parts.message);
  line.push_back('\n');
  return line;
}

std::uint32_t current_thread_number() {
  static std::atomic<std::uint32_t> next{1};
  // The initialiser runs once per thread, on its first call. Relaxed order is enough because the
  // numbers only need to be distinct and guard no other data.
  thread_local const std::uint32_t kNumber = next.fetch_add(1, std::memory_order_relaxed);
  return kNumber;
}

}  // namespace quorvane::log

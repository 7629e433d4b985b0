#include "pipeline/compression/columns.hpp"

#include <array>
#include <utility>

#include "pipeline/compression/scan.hpp"

namespace quorvane::pipeline::compression {
namespace {

using namespace scan;

// HH:MM:SS with an optional fraction and zone.
bool clock_time(std::string_view s, std::size_t& i) {
  if (!digits(s, i, 2) || !at(s, i, ':')) return false;
  ++i;
  if (!digits(s, i, 2) || !at(s, i, ':')) return false;
  ++i;
  if (!digits(s, i, 2)) return false;
  if ((at(s, i, '.') || at(s, i, ',')) && i + 1 < s.size() && is_digit(s[i + 1])) {
    ++i;
    some_digits(s, i);
  }
  if (at(s, i, 'Z')) {
    ++i;
  } else if ((at(s, i, '+') || at(s, i, '-')) && i + 2 < s.size() && is_digit(s[i + 1])) {
    ++i;
    some_digits(s, i);
    if (at(s, i, ':')) {
      ++i;
      some_digits(s, i);
    }
  }
  return true;
}

// YYYY-MM-DD or YYYY/MM/DD, then 'T' or one space, then a clock time.
bool date_time(std::string_view s, std::size_t& i) {
  if (!digits(s, i, 4) || !(at(s, i, '-') || at(s, i, '/'))) return false;
  const char sep = s[i++];
  if (!digits(s, i, 2) || !at(s, i, sep)) return false;
  ++i;
  if (!digits(s, i, 2) || !(at(s, i, 'T') || at(s, i, ' '))) return false;
  ++i;
  return clock_time(s, i);
}

constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Compared byte by byte: asked of most capitalised lines, where a call to memcmp
// per month showed in the profile.
bool is_month(std::string_view word) {
  if (word.size() != 3) return false;
  for (const std::string_view month : kMonths) {
    if (word[0] == month[0] && word[1] == month[1] && word[2] == month[2]) return true;
  }
  return false;
}

// "Jan  2 16:22:48" (syslog).
bool syslog_time(std::string_view s, std::size_t& i) {
  if (s.size() < i + 15 || !is_month(s.substr(i, 3)) || s[i + 3] != ' ') return false;
  i += 4;
  if (at(s, i, ' ')) ++i;
  if (!some_digits(s, i) || !at(s, i, ' ')) return false;
  ++i;
  return clock_time(s, i);
}

bool is_perm_char(char c) {
  return c == 'r' || c == 'w' || c == 'x' || c == 's' || c == 'S' || c == 't' || c == 'T' || c == '-';
}

}  // namespace

bool is_ls_entry(std::string_view s) {
  if (s.size() < 12) return false;
  switch (s[0]) {
    case '-': case 'd': case 'l': case 'c': case 'b': case 'p': case 's': case 'D':
      break;
    default:
      return false;
  }
  for (std::size_t i = 1; i < 10; ++i) {
    if (!is_perm_char(s[i])) return false;
  }
  std::size_t i = 10;
  if (s[i] == '.' || s[i] == '+' || s[i] == '@') ++i;
  return at(s, i, ' ');
}

std::size_t timestamp_length(std::string_view line) {
  std::size_t i = 0;
  const bool bracket = at(line, 0, '[');
  if (bracket) ++i;
  // A date or a clock time opens with a digit, a syslog time with a month name.
  if (i >= line.size()) return 0;
  std::size_t j = i;
  if (is_digit(line[i])) {
    if (!date_time(line, j)) {
      j = i;
      if (!clock_time(line, j)) return 0;
    }
  } else if (is_upper(line[i])) {
    if (!syslog_time(line, j)) return 0;
  } else {
    return 0;
  }
  if (bracket) {
    if (!at(line, j, ']')) return 0;
    ++j;
  }
  // A stamp is followed by a separator, never glued to a word.
  if (j < line.size() && !is_space(line[j])) return 0;
  while (j < line.size() && is_space(line[j])) ++j;
  return j;
}

LsColumns ls_columns(std::string_view line) {
  if (!is_ls_entry(line)) return {};
  // Fields: mode, links, owner, group, size, then the date. The size is the field
  // right before the first that is a month name or an ISO date.
  std::size_t i = 0;
  auto next_field = [&]() {
    const std::size_t gap = i;
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t word = i;
    while (i < line.size() && line[i] != ' ') ++i;
    return std::pair{Span{gap, i}, line.substr(word, i - word)};
  };
  Span previous{};
  for (int field = 0; field < 8 && i < line.size(); ++field) {
    const auto [span, token] = next_field();
    std::size_t d = 0;
    const bool iso = digits(token, d, 4) && at(token, d, '-');
    if (field >= 3 && (is_month(token) || iso)) {
      Span time{span.begin, span.end};
      if (is_month(token)) {
        for (int k = 0; k < 2 && i < line.size(); ++k) time.end = next_field().first.end;
      } else {
        // ISO dates: the time after the date, and with --full-time a zone after that.
        std::size_t save = i;
        auto [clock, word] = next_field();
        if (word.find(':') == std::string_view::npos) {
          i = save;
        } else {
          time.end = clock.end;
          save = i;
          auto [zone, z] = next_field();
          if (z.starts_with('+') || z.starts_with('-')) {
            time.end = zone.end;
          } else {
            i = save;
          }
        }
      }
      return {previous, time};
    }
    previous = span;
  }
  return {};
}

}  // namespace quorvane::pipeline::compression

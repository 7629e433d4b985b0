#include "pipeline/compression/line_shape.hpp"

#include <array>
#include <utility>

namespace quorvane::pipeline::compression {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t'; }

// A line with its blanks trimmed on the right (`right`, never empty) and on both
// sides (`left`): computed once, read by every test below.
struct LineView {
  std::string_view line;
  std::string_view right;
  std::string_view left;
  char first = 0;
  bool indented = false;
};

std::string_view trim_left(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  return s.substr(i);
}

std::string_view trim_right(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && is_space(s[n - 1])) --n;
  return s.substr(0, n);
}

// Skips exactly `count` digits at `i`; false when they are not there.
bool digits(std::string_view s, std::size_t& i, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k, ++i) {
    if (i >= s.size() || !is_digit(s[i])) return false;
  }
  return true;
}

// One or more digits at `i`.
bool some_digits(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  return i > start;
}

bool at(std::string_view s, std::size_t i, char c) { return i < s.size() && s[i] == c; }

// Whether `s` opens with one of the words; the first byte is compared before the
// rest, which keeps a table of prefixes cheap on the lines that match none.
// (Byte loops rather than starts_with: the lengths are not constants, and a call to
// memcmp per table entry and line showed in the profile.)
bool opens_with(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (s[i] != word[i]) return false;
  }
  return true;
}

template <std::size_t N>
bool starts_with_any(std::string_view s, const std::array<std::string_view, N>& words) {
  if (s.empty()) return false;
  for (const std::string_view word : words) {
    if (word.front() == s.front() && opens_with(s, word)) return true;
  }
  return false;
}

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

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

bool is_month(std::string_view word) {
  for (const std::string_view month : kMonths) {
    if (word == month) return true;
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

constexpr std::array<std::string_view, 10> kLevels{"TRACE", "DEBUG", "INFO",     "WARN",   "WARNING",
                                                   "ERROR", "FATAL", "CRITICAL", "NOTICE", "SEVERE"};

// A level word that opens the line ("INFO ", "[ERROR]", "WARN:"), build progress
// ("[ 45%]"), or a build tool's own mark.
bool opens_with_level(std::string_view line) {
  if (line.empty()) return false;
  std::string_view s = line;
  if (s.starts_with('[')) s.remove_prefix(1);
  if (!s.empty() && is_upper(s.front())) {
    for (const std::string_view level : kLevels) {
      if (level.front() == s.front() && s.size() > level.size() && opens_with(s, level)) {
        const char after = s[level.size()];
        if (after == ' ' || after == ']' || after == ':' || after == '\t') return true;
      }
    }
  }
  if (line.size() >= 6 && line[0] == '[' && line[5] == ']' && line[4] == '%') return true;
  constexpr std::array<std::string_view, 6> kMarks{"npm ERR!", "npm WARN", "error:", "warning:",
                                                   "error[", "note:"};
  if ((line.front() == 'n' || line.front() == 'e' || line.front() == 'w') && starts_with_any(line, kMarks)) return true;
  constexpr std::array<std::string_view, 6> kCargo{"Compiling ", "Finished ", "Running ",
                                                   "Checking ", "Downloaded ", "Fresh "};
  if (line.starts_with("  ")) {
    const std::string_view word = trim_left(line);
    if (!word.empty() && is_upper(word.front()) && starts_with_any(word, kCargo)) return true;
  }
  return false;
}

bool is_perm_char(char c) {
  return c == 'r' || c == 'w' || c == 'x' || c == 's' || c == 'S' || c == 't' || c == 'T' || c == '-';
}

// "drwxr-xr-x" (and -rw-r--r--@, lrwxrwxrwx.) followed by a space.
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

// Indent groups ("│   ", "|   ", four spaces), then a branch ("├── ", "└── ", "|-- ", "`-- ").
bool is_tree_entry(std::string_view s) {
  if (s.empty() || (s.front() != '\xE2' && s.front() != '|' && s.front() != '`' && s.front() != ' ')) return false;
  constexpr std::array<std::string_view, 3> kIndents{"│   ", "|   ", "    "};
  constexpr std::array<std::string_view, 4> kBranches{"├── ", "└── ", "|-- ", "`-- "};
  for (bool more = true; more;) {
    more = false;
    for (const std::string_view indent : kIndents) {
      if (!s.empty() && indent.front() == s.front() && opens_with(s, indent)) {
        s.remove_prefix(indent.size());
        more = true;
      }
    }
  }
  return starts_with_any(s, kBranches);
}

// "?? path", " M path", "A  path": the short form of git status.
bool is_short_status(std::string_view s) {
  constexpr std::string_view kCodes = " MADRCUT?!";
  if (s.size() < 4 || s[2] != ' ' || s[3] == ' ') return false;
  if (kCodes.find(s[0]) == std::string_view::npos || kCodes.find(s[1]) == std::string_view::npos)
    return false;
  if (s[0] == ' ' && s[1] == ' ') return false;
  if ((s[0] == '?') != (s[1] == '?') || (s[0] == '!') != (s[1] == '!')) return false;
  return true;
}

// A path alone on its line, as find prints them.
bool is_bare_path(std::string_view s) {
  if (s.size() < 2) return false;
  bool slash = false;
  for (const char c : s) {
    if (is_space(c)) return false;
    slash = slash || c == '/';
  }
  return (slash && s.find("://") == std::string_view::npos) || s == ".";
}

// The long form of git status: a tab, then "modified:   path" and the like, or an
// untracked path alone.
bool is_long_status(std::string_view line) {
  if (line.size() < 2 || line[0] != '\t' || is_space(line[1])) return false;
  const std::string_view entry = line.substr(1);
  constexpr std::array<std::string_view, 9> kStates{"modified:", "new file:", "deleted:",     "renamed:",
                                                    "copied:",   "typechange:", "both modified:", "both added:",
                                                    "both deleted:"};
  if (starts_with_any(entry, kStates)) return true;
  bool path = false;
  for (const char c : entry) {
    switch (c) {
      case ' ': case '\t': case '(': case ')': case '{': case '}': case ';': case '=': case ',': case '"': case '\'':
        return false;
      case '.': case '/':
        path = true;
        break;
      default:
        break;
    }
  }
  return path;
}

bool is_listing(const LineView& v) {
  const std::string_view line = v.line;
  if (v.first == '\t') return is_long_status(line);
  // A tree entry, however deep, shows a branch or a bar first after its indent.
  const char lead = v.left.front();
  if ((lead == '\xE2' || lead == '|' || lead == '`') && is_tree_entry(line)) return true;
  if (v.indented) return is_short_status(line);
  if (is_ls_entry(line) || is_short_status(line)) return true;
  if (v.first == 't' && line.starts_with("total ")) {
    std::size_t i = 6;
    return some_digits(line, i) && i == line.size();
  }
  return is_bare_path(line);
}

// Frames of Python, Java, Node, Rust, C#, Ruby traces.
bool is_frame(const LineView& v) {
  if (!v.indented) return false;
  const std::string_view t = v.left;
  switch (t.front()) {
    case 'F':
      return t.starts_with("File \"") && t.find("\", line ") != std::string_view::npos;
    case 'a':
      return t.starts_with("at ") && t.size() > 3;
    case 'f':
      return t.starts_with("from ") && t.find(":in ") != std::string_view::npos;
    case '.':
      return t.starts_with("... ") && t.ends_with(" more");
    default: {
      std::size_t i = 0;
      return some_digits(t, i) && t.substr(i).starts_with(": ") && t.size() > i + 2;
    }
  }
}

constexpr std::array<std::string_view, 28> kCodeOpeners{
    "#include",  "#define", "#if",     "#pragma", "#!",      "import ",  "from ",
    "package ",  "use ",    "fn ",     "pub ",    "def ",    "async ",   "func ",
    "const ",    "let ",    "var ",    "return",  "}",       "//",       "/*",
    "@",         "struct ", "impl ",   "export ", "module ", "namespace ", "#["};


bool is_list_item(std::string_view t) {
  if (t.starts_with("- ") || t.starts_with("* ") || t.starts_with("+ ")) return true;
  std::size_t i = 0;
  return some_digits(t, i) && (t.substr(i).starts_with(". ") || t.substr(i).starts_with(") "));
}

bool is_code(const LineView& v) {
  const char last = v.right.back();
  if (last == '.' || last == '!' || v.left.front() == '>') return false;
  if (last == ';' || last == '{' || last == '}' || last == '(' || last == '[') return true;
  if (is_list_item(v.left)) return false;
  return v.indented || starts_with_any(v.left, kCodeOpeners);
}

// "file.go:" somewhere in the line. Searched by colon: a Java frame's dotted name has
// many dots and one colon.
bool names_go_file(std::string_view line) {
  for (std::size_t colon = line.find(':'); colon != std::string_view::npos; colon = line.find(':', colon + 1)) {
    if (colon >= 3 && line.substr(colon - 3, 3) == ".go") return true;
  }
  return false;
}

bool is_hunk(std::string_view line) { return line.starts_with("@@ -"); }

bool is_diff_header(std::string_view line) {
  constexpr std::array<std::string_view, 9> kHeaders{
      "index ",        "new file mode ", "deleted file mode ", "old mode ",     "new mode ",
      "similarity index ", "rename from ",  "rename to ",         "Binary files "};
  return starts_with_any(line, kHeaders);
}

}  // namespace

FenceMark fence_mark(std::string_view line) {
  std::size_t i = 0;
  while (i < 3 && at(line, i, ' ')) ++i;
  if (!(at(line, i, '`') || at(line, i, '~'))) return {};
  const char marker = line[i];
  const std::size_t start = i;
  while (at(line, i, marker)) ++i;
  const std::size_t count = i - start;
  if (count < 3) return {};
  const std::string_view info = trim_right(trim_left(line.substr(i)));
  // A backtick fence's info string holds no backtick.
  if (marker == '`' && info.find('`') != std::string_view::npos) return {};
  return {marker, count, info};
}

std::size_t timestamp_length(std::string_view line) {
  std::size_t i = 0;
  const bool bracket = at(line, 0, '[');
  if (bracket) ++i;
  std::size_t j = i;
  if (!date_time(line, j)) {
    j = i;
    if (!clock_time(line, j)) {
      j = i;
      if (!syslog_time(line, j)) return 0;
    }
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

// One pass, any case: error, exception, panic, fail, fatal, traceback. A byte that
// cannot open one of the words (most of them) costs one table look-up.
bool names_failure(std::string_view line) {
  constexpr std::array<std::string_view, 6> kWords{"error", "exception", "panic", "fail", "fatal", "traceback"};
  static constexpr auto kOpens = [] {
    std::array<bool, 256> opens{};
    for (const char c : std::string_view("epftEPFT")) opens[static_cast<unsigned char>(c)] = true;
    return opens;
  }();
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (!kOpens[static_cast<unsigned char>(line[i])]) continue;
    const char c = static_cast<char>(line[i] | 0x20);
    for (const std::string_view word : kWords) {
      if (word.front() != c || line.size() - i < word.size()) continue;
      std::size_t k = 1;
      while (k < word.size() && static_cast<char>(line[i + k] | 0x20) == word[k]) ++k;
      if (k == word.size()) return true;
    }
  }
  return false;
}

std::uint16_t shape_of(std::string_view line) {
  const std::string_view right = trim_right(line);
  if (right.empty()) return kBlank;
  const char first = line.front();
  const bool indented = is_space(first);
  const LineView v{line, right, indented ? trim_left(right) : right, first, indented};
  std::uint16_t shape = 0;
  if (right.back() == '?') shape |= kQuestion;
  if ((v.left.front() == '`' || v.left.front() == '~') && fence_mark(line).marker != 0) shape |= kFence;
  if (!indented) {
    switch (first) {
      case 'd':
        if (line.starts_with("diff --git ")) shape |= kDiffStart;
        break;
      case '-':
        if (line.starts_with("--- ")) shape |= kDiffOld;
        break;
      case '+':
        if (line.starts_with("+++ ")) shape |= kDiffNew;
        break;
      case '@':
        if (is_hunk(line)) shape |= kHunk;
        break;
      default:
        break;
    }
    if (is_diff_header(line)) shape |= kDiffHeader;
  }
  if (is_frame(v)) shape |= kFrame;
  if (first == '\t' && names_go_file(line)) shape |= kFrameTail;
  // A frame is never also read as a listing entry (a Java frame opens with a tab too).
  if ((shape & (kFrame | kFrameTail)) == 0 && is_listing(v)) shape |= kListing;
  const bool may_be_stamped = is_digit(first) || first == '[' || is_upper(first);
  if ((may_be_stamped && timestamp_length(line) != 0) || opens_with_level(line)) shape |= kLog;
  if ((shape & kQuestion) == 0 && is_code(v)) shape |= kCode;
  return shape;
}

}  // namespace quorvane::pipeline::compression

#include "pipeline/compression/line_shape.hpp"

#include <array>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pipeline/compression/scan.hpp"

namespace quorvane::pipeline::compression {
namespace {

using namespace scan;

// A line with its blanks trimmed on the right (`right`, never empty) and on both
// sides (`left`): computed once, read by every test below.
struct LineView {
  std::string_view line;
  std::string_view right;
  std::string_view left;
  char first = 0;
  bool indented = false;
};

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
  static constexpr std::array<std::string_view, 6> kMarks{"npm ERR!", "npm WARN", "error:", "warning:",
                                                   "error[", "note:"};
  if ((line.front() == 'n' || line.front() == 'e' || line.front() == 'w') && starts_with_any(line, kMarks)) return true;
  static constexpr std::array<std::string_view, 6> kCargo{"Compiling ", "Finished ", "Running ",
                                                   "Checking ", "Downloaded ", "Fresh "};
  if (opens_with(line, "  ")) {
    const std::string_view word = trim_left(line);
    if (!word.empty() && is_upper(word.front()) && starts_with_any(word, kCargo)) return true;
  }
  return false;
}

// Indent groups ("│   ", "|   ", four spaces), then a branch ("├── ", "└── ", "|-- ", "`-- ").
bool is_tree_entry(std::string_view s) {
  if (s.empty() || (s.front() != '\xE2' && s.front() != '|' && s.front() != '`' && s.front() != ' ')) return false;
  static constexpr std::array<std::string_view, 3> kIndents{"│   ", "|   ", "    "};
  static constexpr std::array<std::string_view, 4> kBranches{"├── ", "└── ", "|-- ", "`-- "};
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
  static constexpr auto kCodes = [] {
    std::array<bool, 256> codes{};
    for (const char c : std::string_view(" MADRCUT?!")) codes[static_cast<unsigned char>(c)] = true;
    return codes;
  }();
  if (s.size() < 4 || s[2] != ' ' || s[3] == ' ') return false;
  if (!kCodes[static_cast<unsigned char>(s[0])] || !kCodes[static_cast<unsigned char>(s[1])]) return false;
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
  static constexpr std::array<std::string_view, 9> kStates{"modified:", "new file:", "deleted:",     "renamed:",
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
  if (v.first == 't' && opens_with(line, "total ")) {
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
      return opens_with(t, "File \"") && t.find("\", line ") != std::string_view::npos;
    case 'a':
      return opens_with(t, "at ") && t.size() > 3;
    case 'f':
      return opens_with(t, "from ") && t.find(":in ") != std::string_view::npos;
    case '.':
      return opens_with(t, "... ") && t.ends_with(" more");
    default: {
      std::size_t i = 0;
      return some_digits(t, i) && opens_with(t.substr(i), ": ") && t.size() > i + 2;
    }
  }
}

constexpr PrefixSet kCodeOpeners{std::array<std::string_view, 28>{
    "#include",  "#define", "#if",     "#pragma", "#!",      "import ",  "from ",
    "package ",  "use ",    "fn ",     "pub ",    "def ",    "async ",   "func ",
    "const ",    "let ",    "var ",    "return",  "}",       "//",       "/*",
    "@",         "struct ", "impl ",   "export ", "module ", "namespace ", "#["}};


bool is_list_item(std::string_view t) {
  if (opens_with(t, "- ") || opens_with(t, "* ") || opens_with(t, "+ ")) return true;
  std::size_t i = 0;
  return some_digits(t, i) && (opens_with(t.substr(i), ". ") || opens_with(t.substr(i), ") "));
}

bool is_code(const LineView& v) {
  const char last = v.right.back();
  if (last == '.' || last == '!' || v.left.front() == '>') return false;
  if (last == ';' || last == '{' || last == '}' || last == '(' || last == '[') return true;
  if (is_list_item(v.left)) return false;
  return v.indented || kCodeOpeners.opens(v.left);
}

// "file.go:" somewhere in the line. Searched by colon: a Java frame's dotted name has
// many dots and one colon.
bool names_go_file(std::string_view line) {
  for (std::size_t colon = line.find(':'); colon != std::string_view::npos; colon = line.find(':', colon + 1)) {
    if (colon >= 3 && line.substr(colon - 3, 3) == ".go") return true;
  }
  return false;
}

bool is_hunk(std::string_view line) { return opens_with(line, "@@ -"); }

bool is_diff_header(std::string_view line) {
  static constexpr PrefixSet kHeaders{std::array<std::string_view, 9>{
      "index ",        "new file mode ", "deleted file mode ", "old mode ",     "new mode ",
      "similarity index ", "rename from ",  "rename to ",         "Binary files "}};
  return kHeaders.opens(line);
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



namespace {

constexpr std::array<std::string_view, 6> kFailureWords{"error", "exception", "panic", "fail", "fatal", "traceback"};

// Whether one of the failure words opens at `i`, any case.
bool failure_word_at(std::string_view line, std::size_t i) {
  const char c = static_cast<char>(line[i] | 0x20);
  for (const std::string_view word : kFailureWords) {
    if (word.front() != c || line.size() - i < word.size()) continue;
    std::size_t k = 1;
    while (k < word.size() && static_cast<char>(line[i + k] | 0x20) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

}  // namespace

// One pass, any case: error, exception, panic, fail, fatal, traceback. Sixteen
// positions at a time are screened by their first two bytes (er, ex, pa, fa, tr, any
// case), so only the rare position that passes is compared word by word.
bool names_failure(std::string_view line) {
  static constexpr auto kOpens = [] {
    std::array<bool, 256> opens{};
    for (const char c : std::string_view("epftEPFT")) opens[static_cast<unsigned char>(c)] = true;
    return opens;
  }();
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i lower = _mm_set1_epi8(0x20);
  auto is = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  for (; i + 17 <= line.size(); i += 16) {
    const __m128i first = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + i)), lower);
    const __m128i second =
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + i + 1)), lower);
    const __m128i e = _mm_and_si128(is(first, 'e'), _mm_or_si128(is(second, 'r'), is(second, 'x')));
    const __m128i a = _mm_and_si128(_mm_or_si128(is(first, 'p'), is(first, 'f')), is(second, 'a'));
    const __m128i t = _mm_and_si128(is(first, 't'), is(second, 'r'));
    auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(e, a), t)));
    for (; bits != 0; bits &= bits - 1) {
      if (failure_word_at(line, i + static_cast<std::size_t>(std::countr_zero(bits)))) return true;
    }
  }
#endif
  for (; i < line.size(); ++i) {
    if (kOpens[static_cast<unsigned char>(line[i])] && failure_word_at(line, i)) return true;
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
        if (opens_with(line, "diff --git ")) shape |= kDiffStart;
        break;
      case '-':
        if (opens_with(line, "--- ")) shape |= kDiffOld;
        break;
      case '+':
        if (opens_with(line, "+++ ")) shape |= kDiffNew;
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

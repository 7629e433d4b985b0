#include "pipeline/compression/blocks.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "pipeline/compression/scan.hpp"

namespace quorvane::pipeline::compression {
namespace {

using scan::opens_with;
using scan::trim_left;

// Lines that end a log, code or listing run: they open or belong to another kind.
constexpr std::uint16_t kBreaksRun = kFence | kDiffStart | kDiffOld | kHunk | kFrame | kFrameTail | kQuestion;

// How many lines without a log shape a log run may hold between two that have one
// (a wrapped message, a multi-line record).
constexpr std::size_t kLogGap = 3;

// Python prints up to three lines under a frame: the source line and the carets.
constexpr std::size_t kPythonFrameLines = 3;

// The closing fence lines of each marker, in order, with the suffix maxima of their
// lengths: whether a fence opened at some line has a closing line after it, without
// searching for each opening. Asked for lines in increasing order (the splitter only
// moves forward), so a cursor per marker finds the first closer after the line.
class FenceClosers {
 public:
  static FenceClosers of(const Document& doc, WorkCount& work) {
    FenceClosers closers;
    work.steps += doc.lines.size();
    for (std::size_t i = 0; i < doc.lines.size(); ++i) {
      if (!doc.has(i, kFence)) continue;
      const FenceMark mark = fence_mark(doc.line(i));
      if (mark.info.empty()) (mark.marker == '`' ? closers.backtick_ : closers.tilde_).lines.push_back({i, mark.count});
    }
    closers.backtick_.finish();
    closers.tilde_.finish();
    return closers;
  }
  bool closed_after(std::size_t i, const FenceMark& mark) {
    return (mark.marker == '`' ? backtick_ : tilde_).closed_after(i, mark.count);
  }

 private:
  struct Closer {
    std::size_t line = 0;
    std::size_t count = 0;
  };
  struct Marker {
    std::vector<Closer> lines;
    std::vector<std::size_t> longest_from;  // the longest closer at or after each entry
    std::size_t cursor = 0;

    void finish() {
      longest_from.resize(lines.size());
      std::size_t longest = 0;
      for (std::size_t k = lines.size(); k-- > 0;) longest_from[k] = longest = std::max(longest, lines[k].count);
    }
    bool closed_after(std::size_t i, std::size_t count) {
      while (cursor < lines.size() && lines[cursor].line <= i) ++cursor;
      return cursor < lines.size() && longest_from[cursor] >= count;
    }
  };
  Marker backtick_;
  Marker tilde_;
};

// The line after the closing fence of the fence opened at `i` (known to be closed).
std::size_t fence_end(const Document& doc, std::size_t i, const FenceMark& open, WorkCount& work) {
  for (std::size_t j = i + 1; j < doc.lines.size(); ++j) {
    ++work.steps;
    if (!doc.has(j, kFence)) continue;
    const FenceMark mark = fence_mark(doc.line(j));
    if (mark.marker == open.marker && mark.count >= open.count && mark.info.empty()) return j + 1;
  }
  return doc.lines.size();
}

// A Go dump goes on with the next goroutine: a blank line, "goroutine N [state]:",
// then its first frame.
bool next_goroutine(const Document& doc, std::size_t i) {
  if (!doc.has(i, kBlank) || i + 2 >= doc.lines.size()) return false;
  const std::string_view header = doc.line(i + 1);
  return opens_with(header, "goroutine ") && header.ends_with(":") && opens_frame(doc, i + 2);
}

std::size_t trace_end(const Document& doc, std::size_t i, WorkCount& work) {
  std::size_t j = i;
  while (j < doc.lines.size()) {
    ++work.steps;
    if (opens_frame(doc, j)) {
      j = frame_end(doc, j);
    } else if (doc.has(j, kFrameTail)) {
      ++j;
    } else if (next_goroutine(doc, j)) {
      j += 2;
    } else {
      break;
    }
  }
  return j;
}

std::size_t listing_end(const Document& doc, std::size_t i, WorkCount& work) {
  std::size_t j = i;
  while (j < doc.lines.size() && doc.has(j, kListing) && !doc.has(j, kFrame | kFrameTail)) {
    ++work.steps;
    ++j;
  }
  return j;
}

// A log run goes on through short stretches of plain lines between log lines.
std::size_t log_end(const Document& doc, std::size_t i, WorkCount& work) {
  std::size_t end = i + 1;
  std::size_t j = i + 1;
  while (j < doc.lines.size() && j - end <= kLogGap) {
    ++work.steps;
    if (doc.has(j, kLog)) {
      end = ++j;
    } else if (doc.has(j, kBreaksRun | kBlank | kListing)) {
      break;
    } else {
      ++j;
    }
  }
  return end;
}

// Code lines, and blank lines between code lines.
std::size_t code_end(const Document& doc, std::size_t i, WorkCount& work) {
  std::size_t end = i + 1;
  std::size_t j = i + 1;
  while (j < doc.lines.size()) {
    ++work.steps;
    if (doc.has(j, kBreaksRun | kListing)) break;
    if (doc.has(j, kCode)) {
      end = ++j;
    } else if (doc.has(j, kBlank)) {
      ++j;
    } else {
      break;
    }
  }
  return end;
}

struct HunkCounts {
  std::uint64_t old_lines = 1;
  std::uint64_t new_lines = 1;
  bool valid = false;
};

// "@@ -a,b +c,d @@": b and d (1 when left out).
HunkCounts hunk_counts(std::string_view line) {
  HunkCounts counts;
  constexpr std::uint64_t kCap = 1'000'000'000;
  auto range = [&](std::string_view& s, char sign, std::uint64_t& count) {
    if (s.empty() || s.front() != sign) return false;
    s.remove_prefix(1);
    std::uint64_t start = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), start);
    if (ec != std::errc()) return false;
    s.remove_prefix(static_cast<std::size_t>(p - s.data()));
    if (!s.empty() && s.front() == ',') {
      s.remove_prefix(1);
      auto [q, ec2] = std::from_chars(s.data(), s.data() + s.size(), count);
      if (ec2 != std::errc()) return false;
      s.remove_prefix(static_cast<std::size_t>(q - s.data()));
    }
    count = std::min(count, kCap);
    return !s.empty() && s.front() == ' ';
  };
  std::string_view s = line.substr(3);
  if (!range(s, '-', counts.old_lines)) return counts;
  s.remove_prefix(1);
  if (!range(s, '+', counts.new_lines)) return counts;
  counts.valid = opens_with(trim_left(s), "@@");
  return counts;
}

// One past the last line of the hunk whose @@ line is `i`.
std::size_t hunk_end(const Document& doc, std::size_t i, std::size_t limit, WorkCount& work) {
  const HunkCounts counts = hunk_counts(doc.line(i));
  std::uint64_t old_left = counts.valid ? counts.old_lines : 0;
  std::uint64_t new_left = counts.valid ? counts.new_lines : 0;
  std::size_t j = i + 1;
  for (; j < limit && (old_left > 0 || new_left > 0); ++j) {
    ++work.steps;
    const std::string_view line = doc.line(j);
    const char c = line.empty() ? ' ' : line.front();
    if (c == ' ' && old_left > 0 && new_left > 0) {
      --old_left;
      --new_left;
    } else if (c == '-' && old_left > 0) {
      --old_left;
    } else if (c == '+' && new_left > 0) {
      --new_left;
    } else if (c != '\\') {
      break;
    }
  }
  while (j < limit && doc.line(j).starts_with('\\')) ++j;
  return j;
}

bool is_python_frame(std::string_view line) { return opens_with(trim_left(line), "File \""); }
bool is_numbered_frame(std::string_view line) {
  const std::string_view t = trim_left(line);
  return !t.empty() && t.front() >= '0' && t.front() <= '9';
}

}  // namespace

Document Document::of(std::string_view text, WorkCount& work) {
  Document doc{text, split_lines(text), {}};
  doc.shapes.reserve(doc.lines.size());
  for (const Line& line : doc.lines) doc.shapes.push_back(shape_of(line.in(text)));
  work.steps += text.size() + doc.lines.size();
  return doc;
}

bool opens_frame(const Document& doc, std::size_t i) {
  if (doc.has(i, kFrame)) return true;
  // A Go frame: the function line, then its file line.
  return !doc.has(i, kBlank | kFrameTail) && doc.has(i + 1, kFrameTail);
}

std::size_t frame_end(const Document& doc, std::size_t i) {
  const std::string_view line = doc.line(i);
  std::size_t j = i + 1;
  if (!doc.has(i, kFrame)) return std::min(j + 1, doc.lines.size());  // Go: function and file line
  if (is_python_frame(line)) {
    while (j < doc.lines.size() && j - i <= kPythonFrameLines && !doc.has(j, kFrame | kBlank) &&
           (doc.line(j).starts_with(' ') || doc.line(j).starts_with('\t'))) {
      ++j;
    }
  } else if (is_numbered_frame(line)) {
    // Rust: the symbol, then its "at file:line" lines.
    while (j < doc.lines.size() && doc.has(j, kFrame) && opens_with(trim_left(doc.line(j)), "at ")) ++j;
  }
  return j;
}

bool opens_diff(const Document& doc, std::size_t i) {
  return doc.has(i, kDiffStart) || (doc.has(i, kDiffOld) && doc.has(i + 1, kDiffNew) && doc.has(i + 2, kHunk));
}

std::vector<DiffPart> diff_parts(const Document& doc, std::size_t first, std::size_t limit, WorkCount& work) {
  std::vector<DiffPart> parts;
  std::size_t j = first;
  bool after_hunk = true;
  while (j < limit) {
    ++work.steps;
    if (doc.has(j, kHunk)) {
      const std::size_t end = std::max(hunk_end(doc, j, limit, work), j + 1);
      parts.push_back({true, false, j, end});
      after_hunk = true;
      j = end;
    } else if (doc.has(j, kDiffStart | kDiffHeader | kDiffOld | kDiffNew)) {
      const bool file_start = doc.has(j, kDiffStart) || (after_hunk && !doc.has(j, kDiffNew));
      if (!parts.empty() && !parts.back().hunk && !file_start) {
        parts.back().last = j + 1;
      } else {
        parts.push_back({false, file_start, j, j + 1});
      }
      after_hunk = false;
      ++j;
    } else {
      break;
    }
  }
  return parts;
}

std::vector<Block> split_blocks(const Document& doc, WorkCount& work) {
  FenceClosers closers = FenceClosers::of(doc, work);
  std::vector<Block> blocks;
  auto emit = [&](BlockKind kind, std::size_t first, std::size_t last) {
    if (kind == BlockKind::Prose && !blocks.empty() && blocks.back().kind == BlockKind::Prose) {
      blocks.back().last = last;
    } else {
      blocks.push_back({kind, first, last});
    }
  };
  const std::size_t n = doc.lines.size();
  std::size_t i = 0;
  while (i < n) {
    ++work.steps;
    std::size_t end = i + 1;
    BlockKind kind = BlockKind::Prose;
    if (doc.has(i, kFence)) {
      const FenceMark mark = fence_mark(doc.line(i));
      if (closers.closed_after(i, mark)) {
        kind = BlockKind::Fence;
        end = fence_end(doc, i, mark, work);
      }
    } else if (opens_diff(doc, i)) {
      const auto parts = diff_parts(doc, i, n, work);
      kind = BlockKind::Diff;
      end = parts.back().last;
    } else if (opens_frame(doc, i)) {
      kind = BlockKind::Trace;
      end = trace_end(doc, i, work);
    } else if (doc.has(i, kListing)) {
      kind = BlockKind::Listing;
      end = listing_end(doc, i, work);
    } else if (doc.has(i, kLog)) {
      kind = BlockKind::Log;
      end = log_end(doc, i, work);
    } else if (doc.has(i, kCode) && !doc.has(i, kBreaksRun)) {
      kind = BlockKind::Code;
      end = code_end(doc, i, work);
    }
    // Every block holds at least its first line, whatever the shapes say.
    end = std::max(end, i + 1);
    emit(kind, i, end);
    i = end;
  }
  return blocks;
}

}  // namespace quorvane::pipeline::compression

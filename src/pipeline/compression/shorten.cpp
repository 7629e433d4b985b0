#include "pipeline/compression/shorten.hpp"

#include <algorithm>
#include <array>

#include "pipeline/compression/notices.hpp"

namespace quorvane::pipeline::compression {
namespace {

using config::TextCompressionConfig;

// Repeats of up to this many frames (a recursion through a few functions) collapse.
constexpr std::size_t kMaxRepeatPeriod = 4;
// A run of frames collapses when it occurs at least this many times in a row.
constexpr std::size_t kMinRepeatCopies = 3;

// Lines [first, last), a log's time stamps left out when asked.
void keep_lines(const Document& doc, std::size_t first, std::size_t last, bool drop_stamps, Emitter& out) {
  if (!drop_stamps) {
    out.keep(first, last);
    return;
  }
  for (std::size_t i = first; i < last; ++i) {
    out.keep_without(i, Span{0, timestamp_length(doc.line(i))}, Span{});
  }
}

struct LineRule {
  std::uint64_t limit = 0;
  CommentStyle style;
  bool keep_failures = false;  // lines naming a failure stay when the middle goes
  bool drop_stamps = false;
};

// A pasted file, log or code block: the first and the last lines, and a notice for
// the middle (or for each stretch of it between failure lines).
void shorten_lines(const Document& doc, std::size_t first, std::size_t last, const LineRule& rule,
                   Emitter& out, WorkCount& work) {
  if (last - first <= rule.limit) {
    out.keep(first, last);
    return;
  }
  const std::size_t head = first + (rule.limit + 1) / 2;
  const std::size_t tail = last - rule.limit / 2;
  keep_lines(doc, first, head, rule.drop_stamps, out);
  std::size_t gap = head;
  if (rule.keep_failures) {
    std::uint64_t kept = 0;
    for (std::size_t i = head; i < tail && kept < rule.limit; ++i) {
      work.steps += doc.line(i).size() + 1;
      if (!names_failure(doc.line(i))) continue;
      out.omit(gap, i, lines_omitted(i - gap, rule.style));
      keep_lines(doc, i, i + 1, rule.drop_stamps, out);
      ++kept;
      gap = i + 1;
    }
  }
  out.omit(gap, tail, lines_omitted(tail - gap, rule.style));
  keep_lines(doc, tail, last, rule.drop_stamps, out);
}

// A frame, or a line between frames inside a trace (a goroutine's header).
struct Frame {
  std::size_t first = 0;
  std::size_t last = 0;
  bool frame = true;
};

// A frame's text for comparing repeats: without a Rust frame's running number.
std::string_view frame_key(const Document& doc, const Frame& frame) {
  std::string_view text = doc.text.substr(doc.lines[frame.first].begin,
                                          doc.lines[frame.last - 1].next - doc.lines[frame.first].begin);
  std::size_t indent = 0;
  while (indent < text.size() && (text[indent] == ' ' || text[indent] == '\t')) ++indent;
  std::size_t i = indent;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i > indent && text.substr(i).starts_with(": ")) text.remove_prefix(i + 2);
  return text;
}

// Frames `at` .. `at + period` repeated back to back: how many copies in all. `keys`
// holds each frame's key, made once: every frame is compared up to once per period.
std::size_t copies_at(const std::vector<std::string_view>& keys, std::size_t at, std::size_t period,
                      WorkCount& work) {
  std::size_t copies = 1;
  while (at + (copies + 1) * period <= keys.size()) {
    for (std::size_t k = 0; k < period; ++k) {
      const std::string_view a = keys[at + k];
      const std::string_view b = keys[at + copies * period + k];
      work.steps += std::min(a.size(), b.size()) + 1;
      if (a != b) return copies;
    }
    ++copies;
  }
  return copies;
}

// A frame group: `period` frames from `frame`, occurring `copies` times in a row.
struct Unit {
  std::size_t frame = 0;
  std::size_t period = 1;
  std::size_t copies = 1;
};

std::vector<Unit> collapse_repeats(const Document& doc, const std::vector<Frame>& frames, WorkCount& work) {
  std::vector<std::string_view> keys;
  keys.reserve(frames.size());
  for (const Frame& frame : frames) keys.push_back(frame_key(doc, frame));
  std::vector<Unit> units;
  std::size_t k = 0;
  while (k < frames.size()) {
    Unit best{k, 1, 1};
    for (std::size_t period = 1; period <= kMaxRepeatPeriod; ++period) {
      const std::size_t copies = copies_at(keys, k, period, work);
      if (copies >= kMinRepeatCopies && (copies - 1) * period > (best.copies - 1) * best.period) {
        best = {k, period, copies};
      }
    }
    units.push_back(best);
    k += best.copies > 1 ? best.copies * best.period : 1;
  }
  return units;
}

std::size_t unit_lines(const std::vector<Frame>& frames, const Unit& unit) {
  const std::size_t lines = frames[unit.frame + unit.period - 1].last - frames[unit.frame].first;
  return lines + (unit.copies > 1 ? 1 : 0);
}

void emit_unit(const std::vector<Frame>& frames, const Unit& unit, Emitter& out) {
  const std::size_t copy_end = frames[unit.frame + unit.period - 1].last;
  out.keep(frames[unit.frame].first, copy_end);
  if (unit.copies > 1) {
    const std::size_t last = frames[unit.frame + unit.copies * unit.period - 1].last;
    out.omit(copy_end, last, frames_repeated(unit.period, unit.copies - 1));
  }
}

// A stack trace's frames: repeats collapsed, then the outer and the inner frames kept
// and those between left out. The exception line lies outside the frame run, in prose.
void shorten_trace(const Document& doc, const Block& block, std::uint64_t limit, Emitter& out,
                   WorkCount& work) {
  std::vector<Frame> frames;
  for (std::size_t j = block.first; j < block.last;) {
    ++work.steps;
    const bool frame = opens_frame(doc, j);
    const std::size_t end = frame ? std::min(frame_end(doc, j), block.last) : j + 1;
    frames.push_back({j, end, frame});
    j = end;
  }
  const std::vector<Unit> units = collapse_repeats(doc, frames, work);
  std::size_t total = 0;
  for (const Unit& unit : units) total += unit_lines(frames, unit);
  std::size_t head = units.size();
  std::size_t tail = units.size();
  if (total > limit && units.size() > 2) {
    head = 1;
    for (std::size_t used = unit_lines(frames, units[0]);
         head < units.size() && used + unit_lines(frames, units[head]) <= (limit + 1) / 2; ++head) {
      used += unit_lines(frames, units[head]);
    }
    tail = units.size() - 1;
    for (std::size_t used = unit_lines(frames, units[tail]);
         tail > head && used + unit_lines(frames, units[tail - 1]) <= limit / 2; --tail) {
      used += unit_lines(frames, units[tail - 1]);
    }
  }
  for (std::size_t u = 0; u < head; ++u) emit_unit(frames, units[u], out);
  if (head < tail) {
    const Unit& last_middle = units[tail - 1];
    const std::size_t end_frame = last_middle.frame + last_middle.copies * last_middle.period;
    const std::size_t first_frame = units[head].frame;
    const auto omitted = std::count_if(frames.begin() + static_cast<std::ptrdiff_t>(first_frame),
                                       frames.begin() + static_cast<std::ptrdiff_t>(end_frame),
                                       [](const Frame& f) { return f.frame; });
    out.omit(frames[first_frame].first, frames[end_frame - 1].last,
             frames_omitted(static_cast<std::uint64_t>(omitted)));
  }
  for (std::size_t u = std::max(head, tail); u < units.size(); ++u) emit_unit(frames, units[u], out);
}

// A unified diff in lines [first, last): every header, the first hunks of each file.
void shorten_diff(const Document& doc, std::size_t first, std::size_t last, std::uint64_t max_hunks,
                  Emitter& out, WorkCount& work) {
  const std::vector<DiffPart> parts = diff_parts(doc, first, last, work);
  std::uint64_t hunks = 0;
  std::size_t omitted_from = 0;
  std::uint64_t omitted = 0;
  auto flush = [&](std::size_t to) {
    if (omitted > 0) out.omit(omitted_from, to, hunks_omitted(omitted));
    omitted = 0;
  };
  for (const DiffPart& part : parts) {
    if (!part.hunk) {
      flush(part.first);
      if (part.file_start) hunks = 0;
      out.keep(part.first, part.last);
    } else if (++hunks <= max_hunks) {
      out.keep(part.first, part.last);
    } else if (omitted++ == 0) {
      omitted_from = part.first;
    }
  }
  const std::size_t covered = parts.empty() ? first : parts.back().last;
  flush(covered);
  out.keep(covered, last);
}

// A listing: its first entries, with the size and date columns the switches ask for.
void shorten_listing(const Document& doc, const Block& block, const TextCompressionConfig& config,
                     Emitter& out) {
  const std::uint64_t limit = config.max_files_in_listing;
  if (block.last - block.first <= limit) {
    out.keep(block.first, block.last);
    return;
  }
  const std::size_t kept_end = block.first + limit;
  for (std::size_t i = block.first; i < kept_end; ++i) {
    if (config.include_file_sizes && config.include_timestamps) {
      out.keep(i, i + 1);
      continue;
    }
    const LsColumns columns = ls_columns(doc.line(i));
    out.keep_without(i, config.include_file_sizes ? Span{} : columns.size,
                     config.include_timestamps ? Span{} : columns.time);
  }
  out.omit(kept_end, block.last, entries_omitted(block.last - kept_end));
}

void shorten_fence(const Document& doc, const Block& block, const TextCompressionConfig& config,
                   Emitter& out, WorkCount& work) {
  const std::string_view info = fence_mark(doc.line(block.first)).info;
  const std::size_t first = block.first + 1;
  const std::size_t last = block.last - 1;
  out.keep(block.first, first);
  if (is_diff_info(info) || (first < last && opens_diff(doc, first))) {
    shorten_diff(doc, first, last, config.max_diff_hunks, out, work);
  } else {
    const LineRule rule{config.max_lines_per_file, comment_style(info), is_output_info(info), false};
    shorten_lines(doc, first, last, rule, out, work);
  }
  out.keep(last, block.last);
}

}  // namespace

void shorten_block(const Document& doc, const Block& block, const TextCompressionConfig& config,
                   Emitter& out, WorkCount& work) {
  work.steps += block.last - block.first;
  switch (block.kind) {
    case BlockKind::Prose:
      out.keep(block.first, block.last);
      return;
    case BlockKind::Fence:
      shorten_fence(doc, block, config, out, work);
      return;
    case BlockKind::Diff:
      shorten_diff(doc, block.first, block.last, config.max_diff_hunks, out, work);
      return;
    case BlockKind::Listing:
      shorten_listing(doc, block, config, out);
      return;
    case BlockKind::Trace:
      shorten_trace(doc, block, config.max_lines_per_file, out, work);
      return;
    case BlockKind::Log:
      shorten_lines(doc, block.first, block.last,
                    {config.max_lines_per_file, {}, true, !config.include_timestamps}, out, work);
      return;
    case BlockKind::Code:
      shorten_lines(doc, block.first, block.last, {config.max_lines_per_file, {}, false, false}, out, work);
      return;
  }
}

}  // namespace quorvane::pipeline::compression

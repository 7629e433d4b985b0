/*
 * Collects a shortened text as a list of byte ranges and joins them only at the end. Ranges point
 * either into the document's text or into the buffer of notices, and output order is call order,
 * so callers must go through the lines from first to last.
 */
#include "pipeline/compression/emitter.hpp"

namespace quorvane::pipeline::compression {

void Emitter::copy(std::size_t begin, std::size_t end) {
  if (begin == end) return;
  // Extends the last range when the new one starts where it ends; a notice is excluded because its
  // offsets index another buffer.
  if (!pieces_.empty() && !pieces_.back().notice && pieces_.back().end == begin) {
    pieces_.back().end = end;
  } else {
    pieces_.push_back({false, begin, end});
  }
}

void Emitter::keep(std::size_t first, std::size_t last) {
  if (first >= last) return;
  copy(doc_.lines[first].begin, doc_.lines[last - 1].next);
}

// Even an empty span marks a cut point, so the offsets must satisfy a.end <= b.begin.
void Emitter::keep_without(std::size_t line, Span a, Span b) {
  const Line& l = doc_.lines[line];
  if (a.begin == a.end && b.begin == b.end) {
    keep(line, line + 1);
    return;
  }
  changed_ = true;
  copy(l.begin, l.begin + a.begin);
  copy(l.begin + a.end, l.begin + b.begin);
  copy(l.begin + b.end, l.next);
}

void Emitter::omit(std::size_t first, std::size_t last, std::string_view notice) {
  if (first >= last) return;
  const Line& end_line = doc_.lines[last - 1];
  const std::string_view line_break = doc_.text.substr(end_line.end, end_line.next - end_line.end);
  const std::size_t dropped = end_line.next - doc_.lines[first].begin;
  // With 40 bytes to drop, a 39-byte notice plus a line feed saves nothing, so the lines stay.
  if (dropped <= notice.size() + line_break.size()) {
    keep(first, last);
    return;
  }
  changed_ = true;
  const std::size_t begin = notices_.size();
  notices_.append(notice);
  notices_.append(line_break);
  pieces_.push_back({true, begin, notices_.size()});
}

std::string Emitter::text() const {
  std::size_t size = 0;
  for (const Piece& piece : pieces_) size += piece.end - piece.begin;
  std::string out;
  out.reserve(size);
  const std::string_view notices = notices_;
  for (const Piece& piece : pieces_) {
    const std::string_view from = piece.notice ? notices : doc_.text;
    out.append(from.substr(piece.begin, piece.end - piece.begin));
  }
  return out;
}

}  // namespace quorvane::pipeline::compression

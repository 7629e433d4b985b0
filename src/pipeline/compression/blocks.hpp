#pragma once
// The block splitter: a text's lines grouped into fenced blocks, unified diffs,
// listings, stack traces, logs, unfenced code and prose. One forward pass with
// bounded look-ahead; nothing is looked at more than a constant number of times.

#include <cstdint>
#include <string_view>
#include <vector>

#include "pipeline/compression/line_shape.hpp"
#include "pipeline/compression/lines.hpp"

namespace quorvane::pipeline::compression {

enum class BlockKind : std::uint8_t { Prose, Fence, Diff, Listing, Trace, Log, Code };

// Lines [first, last) of the document.
struct Block {
  BlockKind kind = BlockKind::Prose;
  std::size_t first = 0;
  std::size_t last = 0;
};

// A text with its lines and the shape of each line.
struct Document {
  std::string_view text;
  std::vector<Line> lines;
  std::vector<std::uint16_t> shapes;

  static Document of(std::string_view text, WorkCount& work);
  std::string_view line(std::size_t i) const { return lines[i].in(text); }
  bool has(std::size_t i, std::uint16_t shape) const { return i < shapes.size() && (shapes[i] & shape) != 0; }
};

std::vector<Block> split_blocks(const Document& doc, WorkCount& work);

// One line past the stack frame that opens at line `i` (its file or source lines
// included).
std::size_t frame_end(const Document& doc, std::size_t i);
// Whether a stack frame opens at line `i`.
bool opens_frame(const Document& doc, std::size_t i);

// The parts of a unified diff that starts at line `first`, up to `limit`: header
// lines (each file's diff --git, index, ---, +++ lines) and hunks (an @@ line with
// the lines its counts cover).
struct DiffPart {
  bool hunk = false;
  bool file_start = false;  // the first header line of a file
  std::size_t first = 0;
  std::size_t last = 0;
};
std::vector<DiffPart> diff_parts(const Document& doc, std::size_t first, std::size_t limit, WorkCount& work);
// Whether a unified diff starts at line `i`.
bool opens_diff(const Document& doc, std::size_t i);

}  // namespace quorvane::pipeline::compression

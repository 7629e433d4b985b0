#pragma once
// What one line looks like, judged from that line alone: the facts the block
// splitter groups lines by. Every test looks at a bounded prefix or makes one pass
// over the line, so judging all lines is linear in the text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pipeline/compression/columns.hpp"

namespace quorvane::pipeline::compression {

enum Shape : std::uint16_t {
  kBlank = 1U << 0,       // only spaces and tabs
  kFence = 1U << 1,       // ``` or ~~~ (three or more), at most three spaces in
  kDiffStart = 1U << 2,   // "diff --git "
  kDiffHeader = 1U << 3,  // index, mode, rename, similarity, "Binary files" lines of a diff
  kDiffOld = 1U << 4,     // "--- "
  kDiffNew = 1U << 5,     // "+++ "
  kHunk = 1U << 6,        // "@@ -a,b +c,d @@"
  kFrame = 1U << 7,       // a stack frame: File "…", line N / at … / N: symbol / ... N more
  kFrameTail = 1U << 8,   // the file line under a Go frame ("\t/path/x.go:12 +0x1d")
  kListing = 1U << 9,     // ls -l, tree, find or git status entry
  kLog = 1U << 10,        // starts with a time stamp, a level or a build progress mark
  kCode = 1U << 11,       // looks like source code (indented, or ends in ; { } or opens with a keyword)
  kQuestion = 1U << 12,   // ends in '?': never part of a pasted block
};

// The shape bits of one line (without its break).
std::uint16_t shape_of(std::string_view line);

// A fence line: its marker character, how many, and the info string after it.
struct FenceMark {
  char marker = 0;  // 0 when the line is not a fence
  std::size_t count = 0;
  std::string_view info;  // trimmed; empty on a closing line
};
FenceMark fence_mark(std::string_view line);

// Whether the line names a failure (error, exception, panic, fatal, failed): kept when
// the middle of a log is left out.
bool names_failure(std::string_view line);

}  // namespace quorvane::pipeline::compression

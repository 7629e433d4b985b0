#pragma once
// Columns inside a line: the time stamp that opens a log line, the mode, size and
// date columns of an `ls -l` entry.

#include <cstddef>
#include <string_view>

namespace quorvane::pipeline::compression {

// Length of the time stamp that opens the line, with the brackets around it and the
// spaces after it; 0 when the line does not open with one.
std::size_t timestamp_length(std::string_view line);

// Byte offsets [begin, end) inside a line; empty when begin == end.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};
// The size column and the date columns of an `ls -l` line, each with the spaces
// before it; both empty when the line is not one.
struct LsColumns {
  Span size;
  Span time;
};
LsColumns ls_columns(std::string_view line);

// "drwxr-xr-x" (and -rw-r--r--@, lrwxrwxrwx.) followed by a space.
bool is_ls_entry(std::string_view line);

}  // namespace quorvane::pipeline::compression

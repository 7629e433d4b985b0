#pragma once
// A text as lines: byte offsets only, so that every kept line can be written back
// byte for byte with its own line break (LF, CRLF or none at the end).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvane::pipeline::compression {

struct Line {
  std::size_t begin = 0;  // first byte
  std::size_t end = 0;    // one past the last byte before the break ('\r' of CRLF excluded)
  std::size_t next = 0;   // one past the break: the next line's begin

  std::string_view in(std::string_view text) const { return text.substr(begin, end - begin); }
  bool has_break() const { return next > end; }
};

// Split after each line feed; a trailing part without a line feed is a line when not
// empty. One pass over the bytes.
std::vector<Line> split_lines(std::string_view text);

// Work done by a compression run, in bytes and lines looked at: bounded by a constant
// times the input size whatever the input is, which tests check without a clock.
struct WorkCount {
  std::uint64_t steps = 0;
};

}  // namespace quorvane::pipeline::compression

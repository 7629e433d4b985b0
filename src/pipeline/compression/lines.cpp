#include "pipeline/compression/lines.hpp"

#include <cstring>

namespace quorvane::pipeline::compression {

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  // Room for lines of 40 bytes on average: most texts need no growing, and a text of
  // long lines holds at most a few bytes of Line per 40 of its own.
  lines.reserve(text.size() / 40 + 1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const void* found = std::memchr(text.data() + pos, '\n', text.size() - pos);
    if (found == nullptr) {
      lines.push_back({pos, text.size(), text.size()});
      break;
    }
    const auto lf = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    const std::size_t end = lf > pos && text[lf - 1] == '\r' ? lf - 1 : lf;
    lines.push_back({pos, end, lf + 1});
    pos = lf + 1;
  }
  return lines;
}

}  // namespace quorvane::pipeline::compression

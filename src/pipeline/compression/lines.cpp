#include "pipeline/compression/lines.hpp"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvane::pipeline::compression {

namespace {

// Appends the line that ends at the line feed at `lf`.
void end_line_at(std::string_view text, std::size_t& pos, std::size_t lf, std::vector<Line>& lines) {
  const std::size_t end = lf > pos && text[lf - 1] == '\r' ? lf - 1 : lf;
  lines.push_back({pos, end, lf + 1});
  pos = lf + 1;
}

}  // namespace

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  // Room for lines of 40 bytes on average: most texts need no growing, and a text of
  // long lines holds at most a few bytes of Line per 40 of its own.
  lines.reserve(text.size() / 40 + 1);
  std::size_t pos = 0;
  std::size_t scanned = 0;
#if defined(__SSE2__)
  // Sixty-four bytes at a time, every line feed in them from one mask: lines are
  // short, and a search call per line cost more than the search.
  const __m128i feed = _mm_set1_epi8('\n');
  auto feeds_in = [&](std::size_t at) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, feed))));
  };
  for (; scanned + 64 <= text.size(); scanned += 64) {
    std::uint64_t bits = feeds_in(scanned) | feeds_in(scanned + 16) << 16U | feeds_in(scanned + 32) << 32U |
                         feeds_in(scanned + 48) << 48U;
    for (; bits != 0; bits &= bits - 1) {
      end_line_at(text, pos, scanned + static_cast<std::size_t>(std::countr_zero(bits)), lines);
    }
  }
#endif
  while (scanned < text.size()) {
    const void* found = std::memchr(text.data() + scanned, '\n', text.size() - scanned);
    if (found == nullptr) break;
    const auto lf = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    end_line_at(text, pos, lf, lines);
    scanned = pos;
  }
  if (pos < text.size()) lines.push_back({pos, text.size(), text.size()});
  return lines;
}

}  // namespace quorvane::pipeline::compression

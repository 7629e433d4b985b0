#include "types/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/utypes.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvane::types {
namespace {

// The root locale: no Turkish dotted i, no Lithuanian accents, whatever the
// process locale says.
constexpr const char* kRootLocale = "";

enum class Case { Upper, Lower };

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

constexpr std::uint64_t repeat(unsigned char byte) { return 0x0101010101010101ULL * byte; }

// Flips the case bit (0x20) of the letters first..last in eight ASCII bytes at once.
// With every byte below 0x80 the additions carry into no neighbour: the high bit
// of each byte says whether it is >= first, and whether it is > last.
constexpr std::uint64_t flip_case(std::uint64_t word, char first, char last) {
  const std::uint64_t at_least_first = word + repeat(static_cast<unsigned char>(0x80 - first));
  const std::uint64_t above_last = word + repeat(static_cast<unsigned char>(0x80 - last - 1));
  const std::uint64_t letters = at_least_first & ~above_last & kHighBits;
  return word ^ (letters >> 2);
}

// ASCII text needs no tables: map A-Z or a-z eight bytes at a time. Most chat
// text is ASCII, and this keeps 2 MiB messages off the slower ICU path. Returns
// false, with `out` unspecified, at the first byte above 0x7F.
bool map_ascii(std::string_view text, Case mode, std::string& out) {
  const char first = mode == Case::Upper ? 'a' : 'A';
  const char last = mode == Case::Upper ? 'z' : 'Z';
  out.resize(text.size());
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & kHighBits) != 0) return false;
    word = flip_case(word, first, last);
    std::memcpy(out.data() + i, &word, sizeof word);
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if ((static_cast<unsigned char>(c) & 0x80) != 0) return false;
    out[i] = c >= first && c <= last ? static_cast<char>(c ^ 0x20) : c;
  }
  return true;
}

std::string map_icu(std::string_view text, Case mode) {
  // ICU lengths are 32-bit and a mapping may triple a text's size, so texts past
  // 256 MiB are mapped in pieces cut at code point starts (the context across a
  // piece border is lost, which only matters for a final sigma there).
  constexpr std::size_t kMaxPiece = std::size_t{1} << 28;
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  while (!text.empty()) {
    std::size_t len = text.size();
    if (len > kMaxPiece) {
      len = kMaxPiece;
      while (len > 0 && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80) --len;
      if (len == 0) len = kMaxPiece;
    }
    const icu::StringPiece piece(text.data(), static_cast<std::int32_t>(len));
    const std::size_t before = out.size();
    UErrorCode status = U_ZERO_ERROR;
    if (mode == Case::Upper) {
      icu::CaseMap::utf8ToUpper(kRootLocale, 0, piece, sink, nullptr, status);
    } else {
      icu::CaseMap::utf8ToLower(kRootLocale, 0, piece, sink, nullptr, status);
    }
    if (U_FAILURE(status)) {
      // Only allocation failures end up here; keep the piece as it was.
      out.resize(before);
      out.append(text.substr(0, len));
    }
    text.remove_prefix(len);
  }
  return out;
}

std::string map_case(std::string_view text, Case mode) {
  std::string out;
  if (map_ascii(text, mode, out)) return out;
  // Mapped whole: context-sensitive rules such as the final sigma look at the
  // letters around, ASCII ones included.
  return map_icu(text, mode);
}

}  // namespace

bool is_ascii(std::string_view text) noexcept {
  // Eight bytes at a time: the high bit of any byte makes the word non-ASCII.
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & kHighBits) != 0) return false;
  }
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0x80) != 0) return false;
  }
  return true;
}

std::string to_upper(std::string_view utf8) { return map_case(utf8, Case::Upper); }

std::string to_lower(std::string_view utf8) { return map_case(utf8, Case::Lower); }

}  // namespace quorvane::types

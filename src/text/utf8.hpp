#pragma once
// UTF-8 decoding and encoding on ICU's macros. Well-formed means what Unicode
// says: no overlong forms, no surrogates, nothing above U+10FFFF.

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::text {

// The code point starting at `i`, advancing `i` past it; negative for an ill-formed
// sequence, and `i` then advances past its maximal valid prefix (at least one byte).
inline std::int32_t next_code_point(std::string_view text, std::size_t& i) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t length = text.size();
  UChar32 c = 0;
  U8_NEXT(bytes, i, length, c);
  return c;
}

inline bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    if (next_code_point(text, i) < 0) return false;
  }
  return true;
}

// Appends the UTF-8 encoding of one code point (at most U+10FFFF).
inline void append_utf8(std::string& out, char32_t code_point) {
  std::uint8_t bytes[U8_MAX_LENGTH];
  std::size_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, code_point);
  out.append(reinterpret_cast<const char*>(bytes), length);
}

}  // namespace quorvane::text

/*
 * Turns one value into text that stays on its log line: printable ASCII is copied byte by byte,
 * anything else is decoded as UTF-8, then escaped or copied. The formatter in the header copies a
 * value untouched when needs_escaping is false, so that check and append_field must agree on what
 * is printable.
 */
#include "log/field.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "text/utf8.hpp"

namespace quorvane::log {
namespace {

constexpr std::array<char, 16> kHex{'0', '1', '2', '3', '4', '5', '6', '7',
                                    '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

bool is_control(char32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

void append_control(std::string& out, char32_t code_point) {
  switch (code_point) {
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default:
      out.append("\\u{");
      if (code_point >= 0x10) out.push_back(kHex[(code_point >> 4) & 0xF]);
      out.push_back(kHex[code_point & 0xF]);
      out.push_back('}');
  }
}

void append_byte(std::string& out, unsigned char byte) {
  out.append("\\x");
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}

}  // namespace

bool needs_escaping(std::string_view text) {
  if (text.size() > kMaxFieldBytes) return true;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      ++i;
      continue;
    }
    const std::int32_t code_point = text::next_code_point(text, i);
    if (code_point < 0 || is_control(static_cast<char32_t>(code_point))) return true;
  }
  return false;
}

void append_field(std::string& out, std::string_view text) {
  // The limit counts input bytes; escapes can make the output longer than kMaxFieldBytes.
  const std::size_t kept = std::min(text.size(), kMaxFieldBytes);
  for (std::size_t i = 0; i < kept;) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      out.push_back(static_cast<char>(byte));
      ++i;
      continue;
    }
    const std::size_t start = i;
    const std::int32_t code_point = text::next_code_point(text, i);
    if (code_point < 0) {
      // Decoding sees the whole text, not just the kept part, so the second bound keeps bytes past
      // the cut out.
      for (std::size_t j = start; j < i && j < kept; ++j) append_byte(out, static_cast<unsigned char>(text[j]));
    } else if (i > kept) {
      // With 1024 bytes kept, a two-byte character starting at 1023 moves i to 1025 and is
      // dropped.
      break;  // a character the cut would split is left out whole
    } else if (is_control(static_cast<char32_t>(code_point))) {
      append_control(out, static_cast<char32_t>(code_point));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  // Reports the full input size, not the number of bytes dropped.
  if (kept < text.size()) out.append(fmt::format("\xE2\x80\xA6({} bytes)", text.size()));
}

}  // namespace quorvane::log

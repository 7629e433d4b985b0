#include "error/escape.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace quorvane {
namespace {

enum class Style : std::uint8_t { Json, Debug };

// The short escapes of each style; an empty form: the style has none for the byte.
struct ShortEscape {
  char byte;
  std::string_view json;
  std::string_view debug;
};
constexpr std::array<ShortEscape, 8> kShortEscapes{{
    {'"', "\\\"", "\\\""},
    {'\\', "\\\\", "\\\\"},
    {'\b', "\\b", ""},
    {'\t', "\\t", "\\t"},
    {'\n', "\\n", "\\n"},
    {'\f', "\\f", ""},
    {'\r', "\\r", "\\r"},
    {'\0', "", "\\0"},
}};

constexpr std::string_view kHexDigits = "0123456789abcdef";

bool needs_escape(unsigned char c, Style style) {
  return c < 0x20 || c == '"' || c == '\\' || (style == Style::Debug && c == 0x7F);
}

// The short escape when the style has one, else the code: \u00xx in JSON, \u{x}
// with the shortest hex in the debug form.
void append_escape(std::string& out, unsigned char c, Style style) {
  for (const ShortEscape& entry : kShortEscapes) {
    if (entry.byte != static_cast<char>(c)) continue;
    const std::string_view form = style == Style::Json ? entry.json : entry.debug;
    if (!form.empty()) {
      out += form;
      return;
    }
  }
  if (style == Style::Json) {
    const char escaped[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
    out.append(escaped, sizeof escaped);
    return;
  }
  out += "\\u{";
  if (c >= 0x10) out += kHexDigits[c >> 4];
  out += kHexDigits[c & 0xF];
  out += '}';
}

// Whether any of the 8 bytes is a quote, a backslash or a control byte.
bool has_escape(std::uint64_t v) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  // Bytes >= 0x80 are masked out of the "below 0x20" test.
  const std::uint64_t below_space = (v - kOnes * 0x20) & ~v & kHigh;
  return (below_space | has_zero(v ^ (kOnes * '"')) | has_zero(v ^ (kOnes * '\\'))) != 0;
}

}  // namespace

// Scans 8 bytes at a time and copies each run of plain bytes in one append.
void append_json_escaped(std::string& out, std::string_view text) {
  const char* s = text.data();
  const std::size_t n = text.size();
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t v;
      std::memcpy(&v, s + i, 8);
      if (!has_escape(v)) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (needs_escape(c, Style::Json)) {
      out.append(s + run, i - run);
      append_escape(out, c, Style::Json);
      run = i + 1;
    }
    ++i;
  }
  out.append(s + run, n - run);
}

void append_debug_escaped(std::string& out, std::string_view text, bool c1_controls) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c1_controls && c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      append_escape(out, next, Style::Debug);  // U+0080..U+009F has no short escape
      ++i;
    } else if (needs_escape(c, Style::Debug)) {
      append_escape(out, c, Style::Debug);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace quorvane

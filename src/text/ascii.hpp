#pragma once
// ASCII text helpers for protocol tokens, header names and configuration words:
// only the bytes A-Z and a-z have a case here; every other byte is itself.

#include <algorithm>
#include <string>
#include <string_view>

namespace quorvane::text {

// Space, tab, carriage return and line feed.
inline constexpr std::string_view kAsciiBlanks = " \t\r\n";

constexpr char to_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool has_upper(std::string_view text) noexcept {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Whether the texts are equal with ASCII letters compared case-blind.
constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

inline void lower_in_place(std::string& text) noexcept {
  for (char& c : text) c = to_lower(c);
}

inline std::string lowered(std::string_view text) {
  std::string out(text);
  lower_in_place(out);
  return out;
}

// Whether the text holds a carriage return or a line feed (or, with `nul_too`, a NUL
// byte): what would end a header line early. A plain loop: find_first_of with a set
// calls memchr once per byte of the text.
constexpr bool has_line_break(std::string_view text, bool nul_too = false) noexcept {
  return std::any_of(text.begin(), text.end(),
                     [nul_too](char c) { return c == '\r' || c == '\n' || (nul_too && c == '\0'); });
}

// The text without the given bytes at either end.
constexpr std::string_view trim(std::string_view text, std::string_view blanks = kAsciiBlanks) noexcept {
  while (!text.empty() && blanks.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && blanks.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

}  // namespace quorvane::text

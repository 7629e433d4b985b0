#pragma once
// Small byte tests and prefix matchers the line shape tests are made of.

#include <array>
#include <bit>
#include <cstdint>
#include <cstddef>
#include <string_view>

namespace quorvane::pipeline::compression::scan {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_space(char c) { return c == ' ' || c == '\t'; }

inline std::string_view trim_left(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  return s.substr(i);
}

inline std::string_view trim_right(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && is_space(s[n - 1])) --n;
  return s.substr(0, n);
}

// Skips exactly `count` digits at `i`; false when they are not there.
inline bool digits(std::string_view s, std::size_t& i, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k, ++i) {
    if (i >= s.size() || !is_digit(s[i])) return false;
  }
  return true;
}

// One or more digits at `i`.
inline bool some_digits(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  return i > start;
}

inline bool at(std::string_view s, std::size_t i, char c) { return i < s.size() && s[i] == c; }

// Whether `s` opens with one of the words; the first byte is compared before the
// rest, which keeps a table of prefixes cheap on the lines that match none.
// (Byte loops rather than starts_with: the lengths are not constants, and a call to
// memcmp per table entry and line showed in the profile.)
inline bool opens_with(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (s[i] != word[i]) return false;
  }
  return true;
}

template <std::size_t N>
bool starts_with_any(std::string_view s, const std::array<std::string_view, N>& words) {
  if (s.empty()) return false;
  for (const std::string_view word : words) {
    if (word.front() == s.front() && opens_with(s, word)) return true;
  }
  return false;
}

// A table of prefixes indexed by first byte: a line whose first byte opens none of
// them (most lines) costs one look-up instead of a pass over the table.
template <std::size_t N>
class PrefixSet {
  static_assert(N <= 32, "one bit per prefix");

 public:
  explicit constexpr PrefixSet(const std::array<std::string_view, N>& words) : words_(words) {
    for (std::size_t k = 0; k < N; ++k) by_first_[static_cast<unsigned char>(words[k].front())] |= 1U << k;
  }
  // Whether `s` opens with one of the prefixes.
  constexpr bool opens(std::string_view s) const {
    if (s.empty()) return false;
    for (std::uint32_t bits = by_first_[static_cast<unsigned char>(s.front())]; bits != 0; bits &= bits - 1) {
      if (opens_with(s, words_[static_cast<std::size_t>(std::countr_zero(bits))])) return true;
    }
    return false;
  }

 private:
  std::array<std::string_view, N> words_;
  std::array<std::uint32_t, 256> by_first_{};
};

inline bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace quorvane::pipeline::compression::scan

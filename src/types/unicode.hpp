#pragma once
// Full Unicode case mapping of UTF-8 text (root locale, context-sensitive rules
// such as the final sigma included). "ß" upper-cases to "SS".

#include <string>
#include <string_view>

namespace quorvane::types {

// Upper-cases the text. Ill-formed byte sequences are copied unchanged.
std::string to_upper(std::string_view utf8);
// Lower-cases the text. Ill-formed byte sequences are copied unchanged.
std::string to_lower(std::string_view utf8);

// Appends the UTF-8 encoding of one code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// Whether every byte of the text is below 0x80.
bool is_ascii(std::string_view text) noexcept;

// Whether the texts are equal with ASCII letters compared case-blind (for
// protocol tokens and names; other bytes must match exactly).
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace quorvane::types

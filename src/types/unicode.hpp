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

// Whether every byte of the text is below 0x80.
bool is_ascii(std::string_view text) noexcept;

}  // namespace quorvane::types

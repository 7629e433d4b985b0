#pragma once
// Compact JSON output: strings with only the escapes JSON requires, numbers in
// their own kind, objects of a Value in ascending byte order of member names.

#include <cstdint>
#include <string>
#include <string_view>

#include "types/json/value.hpp"

namespace quorvane::json {

// `"` and `\` are preceded by a backslash; 0x08, 0x09, 0x0A, 0x0C, 0x0D become
// \b \t \n \f \r; other bytes below 0x20 become \u00xx (lower-case hex); every
// other byte (non-ASCII, 0x7F and '/' included) is written as it is.
void append_string(std::string& out, std::string_view text);
void append_uint(std::string& out, std::uint64_t value);
void append_int(std::string& out, std::int64_t value);
void append_value(std::string& out, const Value& value);

// Compact JSON; object members in ascending byte order of their names.
std::string write(const Value& value);

}  // namespace quorvane::json

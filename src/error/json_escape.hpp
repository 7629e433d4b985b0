#pragma once
// The one JSON string escaper: the error rendering and the JSON writer of the
// types module both write their strings through it.

#include <string>
#include <string_view>

namespace quorvane {

// Appends `text` as the body of a JSON string (without the surrounding quotes):
// `"` and `\` are preceded by a backslash; 0x08, 0x09, 0x0A, 0x0C, 0x0D become
// \b \t \n \f \r; other bytes below 0x20 become \u00xx (lower-case hex); every
// other byte (non-ASCII, 0x7F and '/' included) is written as it is.
void append_json_escaped(std::string& out, std::string_view text);

}  // namespace quorvane

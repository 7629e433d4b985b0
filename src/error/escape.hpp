#pragma once
// The one string escaper, in two styles over one table: the bodies of JSON
// strings (error rendering and the JSON writer of the types module) and the
// debug quoting of texts in debug forms and messages.

#include <string>
#include <string_view>

namespace quorvane {

// Appends `text` as the body of a JSON string (without the surrounding quotes):
// `"` and `\` are preceded by a backslash; 0x08, 0x09, 0x0A, 0x0C, 0x0D become
// \b \t \n \f \r; other bytes below 0x20 become \u00xx (lower-case hex); every
// other byte (non-ASCII, 0x7F and '/' included) is written as it is.
void append_json_escaped(std::string& out, std::string_view text);

// Appends `text` in its debug form (without the surrounding quotes): `"`, `\`,
// \n, \r, \t and \0 get their short escapes; every other control byte (below
// 0x20, and 0x7F) becomes \u{X} with the shortest lower-case hex, e.g. ESC is
// \u{1b}. With `c1_controls`, the UTF-8 forms of U+0080..U+009F become \u{80}..
// \u{9f} too. Other bytes are written as they are.
void append_debug_escaped(std::string& out, std::string_view text, bool c1_controls = false);

}  // namespace quorvane

// Texts of the reader's messages: how found values are shown.

#include <charconv>

#include "error/escape.hpp"
#include "types/json/float_format.hpp"
#include "types/json/reader.hpp"

namespace quorvane::json::detail {

// The views are read twice, for the size and for the copy. Temporaries such as a std::to_string
// result in the argument list live until the call's full expression ends, so viewing them is fine.
std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (const auto part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (const auto part : parts) out += part;
  return out;
}

std::string describe_number(const Number& number) {
  switch (number.kind) {
    case Number::Kind::U64: return concat({"integer `", std::to_string(number.u), "`"});
    case Number::Kind::I64: return concat({"integer `", std::to_string(number.i), "`"});
    case Number::Kind::F64: break;
  }
  std::string text = format_double_display(number.d);
  // The display form drops the fraction of whole numbers, so 1e3 arrives as "1000" and is shown as
  // "1000.0", distinct from an integer.
  if (text.find('.') == std::string::npos && text.find_first_of("ni") == std::string::npos) text += ".0";
  return concat({"floating point `", text, "`"});
}

std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  append_debug_escaped(out, text, /*c1_controls=*/true);
  out += "\"";
  return out;
}

}  // namespace quorvane::json::detail

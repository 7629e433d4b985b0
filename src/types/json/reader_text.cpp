// Texts of the reader's messages: how found values are shown.

#include <charconv>

#include "types/json/float_format.hpp"
#include "types/json/reader.hpp"

namespace quorvane::json::detail {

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
  if (text.find('.') == std::string::npos && text.find_first_of("ni") == std::string::npos) text += ".0";
  return concat({"floating point `", text, "`"});
}

std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    // Control characters (C0, DEL, C1) are shown as \u{…}.
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) {
      const unsigned cp = c1 ? static_cast<unsigned char>(text[++i]) : c;
      char hex[8];
      auto [end, ec] = std::to_chars(hex, hex + sizeof hex, cp, 16);
      (void)ec;
      out += "\\u{";
      out.append(hex, end);
      out += "}";
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  out += "\"";
  return out;
}

}  // namespace quorvane::json::detail

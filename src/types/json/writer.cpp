/*
 * Serializes a Value by visiting its variant and appending text to one caller-owned string,
 * recursing into arrays and objects. The append functions keep what the string already holds, so
 * they can be used to build larger output piece by piece; write starts from an empty string.
 */
#include "types/json/writer.hpp"

#include <charconv>

#include "error/escape.hpp"
#include "types/json/float_format.hpp"

namespace quorvane::json {

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  append_json_escaped(out, text);
  out.push_back('"');
}

void append_uint(std::string& out, std::uint64_t value) {
  // Both 64-bit extremes need 20 characters, the sign included, so to_chars cannot run out of room
  // and its error code can be ignored.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out.append(buffer, end);
}

void append_int(std::string& out, std::int64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out.append(buffer, end);
}

void append_value(std::string& out, const Value& value) {
  // Needs a call operator for each alternative of Value::Storage, or std::visit does not compile.
  // Recursion follows the nesting of the value, with no depth limit here.
  struct Visitor {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::int64_t i) const { append_int(out, i); }
    void operator()(std::uint64_t u) const { append_uint(out, u); }
    void operator()(double d) const { append_double(out, d); }
    void operator()(const std::string& s) const { append_string(out, s); }
    void operator()(const Array& items) const {
      out.push_back('[');
      bool first = true;
      for (const auto& item : items) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, item);
      }
      out.push_back(']');
    }
    void operator()(const Object& members) const {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : members) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, name);
        out.push_back(':');
        append_value(out, member);
      }
      out.push_back('}');
    }
  };
  std::visit(Visitor{out}, value.storage());
}

std::string write(const Value& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace quorvane::json

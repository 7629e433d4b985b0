#pragma once
// Every value put into a log message goes through here, so that text from outside
// (request members, header values, paths, error bodies of other servers) cannot
// forge a line: control characters (C0, DEL, C1) become visible escapes ("\n",
// "\r", "\t", "\u{1b}"), bytes that are not UTF-8 become "\xNN", and a value longer
// than kMaxFieldBytes is cut with "…(N bytes)". Printable text, non-ASCII included,
// is written as it is.

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace quorvane::log {

inline constexpr std::size_t kMaxFieldBytes = 1024;

// Appends `text` escaped and cut as described above.
void append_field(std::string& out, std::string_view text);
// Whether append_field would change `text` (false for ordinary printable text).
bool needs_escaping(std::string_view text);

namespace detail {

// A text argument of a log message, escaped when formatted.
struct Field {
  std::string_view text;
};
// A formatted argument of any other kind (records with their own formatter): formatted
// first, then escaped like a text.
struct FormattedField {
  std::string text;
};

template <class T>
decltype(auto) loggable(const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_arithmetic_v<V> || std::is_enum_v<V>) {
    return (value);  // numbers, flags and vocabulary words cannot carry outside text
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Field{std::string_view(value)};
  } else {
    return FormattedField{fmt::format("{}", value)};
  }
}

}  // namespace detail
}  // namespace quorvane::log

template <>
struct fmt::formatter<quorvane::log::detail::Field> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <class Context>
  auto format(const quorvane::log::detail::Field& field, Context& ctx) const {
    if (!quorvane::log::needs_escaping(field.text)) {
      return std::copy(field.text.begin(), field.text.end(), ctx.out());
    }
    std::string escaped;
    quorvane::log::append_field(escaped, field.text);
    return std::copy(escaped.begin(), escaped.end(), ctx.out());
  }
};

template <>
struct fmt::formatter<quorvane::log::detail::FormattedField> : fmt::formatter<quorvane::log::detail::Field> {
  template <class Context>
  auto format(const quorvane::log::detail::FormattedField& field, Context& ctx) const {
    return fmt::formatter<quorvane::log::detail::Field>::format(quorvane::log::detail::Field{field.text}, ctx);
  }
};

// Core-schema scalar parsing for the typed configuration reader.

#include "config/yaml_scalar.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "error/error.hpp"

namespace quorvane::config::yaml {

namespace {

// Letters are decoded whatever the base, and the final comparison rejects those too large for it:
// 'f' gives 15 in base 16 but -1 in base 10, as does '8' in base 8.
int digit_value(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value < base ? value : -1;
}

bool all_digits(std::string_view text) {
  // Refusing empty text is what makes "1e", "-" and "." fail in is_decimal_float.
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks the spelling only; parse_float converts afterwards. For "-1.5e+3" the sign goes, the
// power is checked as "3", and the mantissa splits into "1" and "5".
bool is_decimal_float(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  const std::size_t exponent = text.find_first_of("eE");
  std::string_view mantissa = text.substr(0, exponent);
  if (exponent != std::string_view::npos) {
    std::string_view power = text.substr(exponent + 1);
    if (!power.empty() && (power.front() == '-' || power.front() == '+')) power.remove_prefix(1);
    if (!all_digits(power)) return false;
  }
  const std::size_t dot = mantissa.find('.');
  if (dot == std::string_view::npos) return all_digits(mantissa);
  const std::string_view whole = mantissa.substr(0, dot);
  const std::string_view fraction = mantissa.substr(dot + 1);
  if (whole.empty()) return all_digits(fraction);  // ".5"
  // An empty fraction is fine after a whole part, so "5." is a float.
  return all_digits(whole) && (fraction.empty() || all_digits(fraction));
}

}  // namespace

std::optional<Integer> parse_integer(std::string_view text) {
  Integer result;
  int base = 10;
  // Prefixes are tested before signs, so "0x1F" is 31 while "-0x1F" is no integer: after the sign,
  // 'x' fails as a decimal digit.
  if (text.starts_with("0o")) {
    base = 8;
    text.remove_prefix(2);
  } else if (text.starts_with("0x")) {
    base = 16;
    text.remove_prefix(2);
  } else if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    result.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches "" as well as a lone sign or prefix such as "-" or "0x".
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    const int digit = digit_value(c, base);
    if (digit < 0) return std::nullopt;
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // Tests for overflow before multiplying. After 1844674407370955161, a final 5 still fits
    // because (max - 5) / 10 equals that number, but for a final 6 the quotient is one less and
    // the value is too large.
    if (result.magnitude >
        (max - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base)) {
      // The loop goes on so that a later non-digit still rejects the text. From here on the
      // magnitude is not meaningful.
      result.too_large = true;
    } else {
      result.magnitude =
          result.magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
  }
  if (result.magnitude == 0 && !result.too_large) result.negative = false;  // "-0" is zero
  return result;
}

std::optional<double> parse_float(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kInf{".inf", ".Inf", ".INF"};
  static constexpr std::array<std::string_view, 3> kNan{".nan", ".NaN", ".NAN"};
  const double infinity = std::numeric_limits<double>::infinity();
  // Compared with the signed text, so "-.nan" is not a number, whereas "-.inf" is accepted below.
  for (const auto nan : kNan) {
    if (text == nan) return std::numeric_limits<double>::quiet_NaN();
  }
  const bool negative = text.starts_with('-');
  std::string_view unsigned_text = text;
  // from_chars takes no leading '+', so the sign is removed here and a minus is applied again at
  // the end.
  if (negative || text.starts_with('+')) unsigned_text.remove_prefix(1);
  for (const auto inf : kInf) {
    if (unsigned_text == inf) {
      return negative ? -infinity : infinity;
    }
  }
  // The decimal check would refuse these prefixes. "0x10" gives 16.0, and a magnitude beyond 64
  // bits gives infinity.
  if (text.starts_with("0x") || text.starts_with("0o")) {
    const auto integer = parse_integer(text);
    if (!integer) return std::nullopt;
    return integer->too_large ? infinity : static_cast<double>(integer->magnitude);
  }
  // from_chars alone would also take words like "inf" and "nan", which are plain strings in the
  // core schema.
  if (!is_decimal_float(text)) return std::nullopt;
  double value = 0.0;
  const char* first = unsigned_text.data();
  const char* last = first + unsigned_text.size();
  const auto [end, error] = std::from_chars(first, last, value);
  if (error == std::errc::result_out_of_range) {
    // Too small to represent reads as zero, too large as infinity, as strtod does.
    const bool tiny = unsigned_text.find("e-") != std::string_view::npos ||
                      unsigned_text.find("E-") != std::string_view::npos ||
                      unsigned_text.starts_with('0') || unsigned_text.starts_with('.');
    value = tiny ? 0.0 : infinity;
  } else if (error != std::errc() || end != last) {
    return std::nullopt;
  }
  // Negating, rather than parsing the sign, still turns "-0" into negative zero.
  return negative ? -value : value;
}

std::optional<bool> parse_bool(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

std::string describe_scalar(std::string_view text, bool plain) {
  if (plain) {
    if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
      return "unit value";
    }
    // Tests whether a boolean was parsed, not its value, so `false` is described as a boolean too.
    if (parse_bool(text)) return "boolean `" + std::string(text) + "`";
    // Has to precede the float test, since parse_float accepts integers as well.
    if (parse_integer(text)) return "integer `" + std::string(text) + "`";
    if (parse_float(text)) return "floating point `" + std::string(text) + "`";
  }
  return "string " + debug_quote(text);
}

}  // namespace quorvane::config::yaml

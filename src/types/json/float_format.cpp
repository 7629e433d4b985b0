#include "types/json/float_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace quorvane::json {
namespace {

// Shortest round-trip digits of a finite, non-zero value: the digits without a
// point and the decimal exponent of the first digit (value = 0.d1d2... * 10^point).
struct Digits {
  char text[32];
  int count = 0;
  int point = 0;  // position of the decimal point relative to the first digit
  bool negative = false;
};

template <class F>
Digits shortest_digits(F value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;
  Digits d;
  const char* p = buffer;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') d.text[d.count++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
  d.point = exponent + 1;
  return d;
}

void append_zeros(std::string& out, int n) {
  if (n > 0) out.append(static_cast<std::size_t>(n), '0');
}

// Lays the digits out the way the JSON writer does; `fixed_max` and `fixed_min`
// bound the window (in terms of `point`) where fixed notation is used.
template <class F>
void append_json(std::string& out, F value, int fixed_max, int fixed_min) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  const Digits d = shortest_digits(value);
  const std::string_view digits(d.text, static_cast<std::size_t>(d.count));
  if (d.negative) out.push_back('-');
  const int kk = d.point;
  if (d.count <= kk && kk <= fixed_max) {
    out += digits;
    append_zeros(out, kk - d.count);
    out += ".0";
  } else if (0 < kk && kk <= fixed_max) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (fixed_min < kk && kk <= 0) {
    out += "0.";
    append_zeros(out, -kk);
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (d.count > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    char exp[8];
    auto [end, ec] = std::to_chars(exp, exp + sizeof exp, kk - 1);
    (void)ec;
    out.append(exp, end);
  }
}

template <class F>
std::string display(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  const Digits d = shortest_digits(value);
  const std::string_view digits(d.text, static_cast<std::size_t>(d.count));
  std::string out;
  if (d.negative) out.push_back('-');
  const int kk = d.point;
  if (kk >= d.count) {
    out += digits;
    append_zeros(out, kk - d.count);
  } else if (kk > 0) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else {
    out += "0.";
    append_zeros(out, -kk);
    out += digits;
  }
  return out;
}

}  // namespace

void append_float(std::string& out, float value) { append_json(out, value, 13, -6); }
void append_double(std::string& out, double value) { append_json(out, value, 16, -5); }

std::string format_float_display(float value) { return display(value); }
std::string format_double_display(double value) { return display(value); }

}  // namespace quorvane::json

#pragma once
// Text forms of binary floating-point numbers, all built from the shortest
// decimal digits that read back to the same value.
//
// JSON form: fixed notation inside a window, scientific outside it.
//   32-bit: fixed for 1e-6 <= |x| < 1e13; 64-bit: fixed for 1e-5 <= |x| < 1e16.
//   Fixed always has a fractional part ("1.0", "12340000000.0", "0.000001");
//   scientific has no "+" and no padding ("1e20", "1.5e-7"). Zero is "0.0",
//   negative zero "-0.0"; a non-finite value is written as null.
// Display form (log lines): plain decimal, never an exponent, no forced ".0"
// (1.0f -> "1", 0.75f -> "0.75", 1e20f -> "100000000000000000000").

#include <string>

namespace quorvane::json {

void append_float(std::string& out, float value);
void append_double(std::string& out, double value);

std::string format_float_display(float value);
std::string format_double_display(double value);

}  // namespace quorvane::json

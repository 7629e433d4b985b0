#pragma once
// YAML 1.2 core-schema reading of plain scalars: integers, floats, booleans,
// and the wording used when a value has the wrong kind. Internal to config.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::config::yaml {

// An integer written as [-+]?[0-9]+, 0o[0-7]+ or 0x[0-9a-fA-F]+.
struct Integer {
  bool negative = false;  // a minus sign and a non-zero magnitude
  std::uint64_t magnitude = 0;
  bool too_large = false;  // the magnitude does not fit 64 bits
};

std::optional<Integer> parse_integer(std::string_view text);
// Integers and [-+]?(.[0-9]+|[0-9]+(.[0-9]*)?)([eE][-+]?[0-9]+)?, .inf, .nan.
std::optional<double> parse_float(std::string_view text);
// true/True/TRUE/false/False/FALSE.
std::optional<bool> parse_bool(std::string_view text);

// How an unexpected scalar is named in an error: `string "abc"`, "integer `5`",
// "floating point `1.5`", "boolean `true`" or "unit value" (null).
std::string describe_scalar(std::string_view text, bool plain);

}  // namespace quorvane::config::yaml

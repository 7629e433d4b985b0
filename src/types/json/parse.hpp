#pragma once
// One JSON value from text, with the reader's exact messages.

#include <expected>
#include <string_view>

#include "error/json_error.hpp"
#include "types/json/value.hpp"

namespace quorvane::json {

// Parses exactly one value; non-space bytes after it are an error
// ("trailing characters at line … column …").
std::expected<Value, JsonError> parse(std::string_view text);

}  // namespace quorvane::json

#pragma once
// Answers of a fake local model: a whole chat completion whose one choice says a text.

#include <string>
#include <string_view>

namespace quorvane::testing {

// `text` as a JSON string, quotes included: '"' and '\' escaped, control characters as
// \b \f \n \r \t or \u00XX, every other byte as it is.
std::string json_string(std::string_view text);

// A non-streamed chat completion ("chat.completion", model "m") with one choice whose
// assistant message says `content` and finishes with "stop".
std::string completion_body(std::string_view content);

}  // namespace quorvane::testing

#pragma once
// How the local model client renders a failed answer: the status with its reason
// phrase, and the body decoded to UTF-8 by the charset its content-type names.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::llm {

// The standard reason phrase of a status code, empty for a code that has none.
std::string_view reason_phrase(int status);

// "503 Service Unavailable"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(int status);

// The charset parameter of a content-type value, unquoted, if there is one.
std::optional<std::string_view> charset_of(std::string_view content_type);

// The body as UTF-8 text: a byte-order mark at the start decides the encoding,
// else the charset of content_type (UTF-8 when none is named or the name is not
// known). Malformed sequences become U+FFFD.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace quorvane::llm

#pragma once
// Converting a stored answer to the other delivery a request asks for: a recorded
// event stream assembled into one chat.completion (content, tool-call pieces by index,
// finish reason, usage), or a whole chat.completion rendered as chunk events. Both give
// nothing for input they cannot read; the caller then treats the entry as a miss.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::server {

// events: "data: …\n\n" each, "data: [DONE]" among them.
std::optional<std::string> assemble_completion(const std::vector<std::string>& events);

// The chunks of a whole answer, ending with "data: [DONE]"; the usage chunk (no choices)
// only with include_usage.
std::optional<std::vector<std::string>> render_chunks(std::string_view body, bool include_usage);

// Whether an event is the usage chunk of include_usage (no choices, a usage member).
bool is_usage_event(std::string_view event);

}  // namespace quorvane::server

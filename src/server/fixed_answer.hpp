#pragma once
// The fixed completion of the local route (routing.local-answers: fixed): one JSON
// answer, or the same answer as an event stream for a streamed request.

#include "http/message.hpp"
#include "server/app_state.hpp"
#include "types/chat.hpp"

namespace quorvane::server {

// {"choices":[{"finish_reason":"stop",…"content":"Task handled locally by QUORVANE."…}],…}
http::Response fixed_answer(const AppState& state);

// Whether the request's stream_options (kept raw in openai mode) asks for usage.
bool asks_for_usage(const types::ChatCompletionRequest& request);

// The same answer as three events: a role+content chunk, a finish chunk (and, when the
// request asked for stream_options.include_usage, a usage chunk without choices), then
// "data: [DONE]". Sent whole, with the event-stream headers of a forwarded stream.
http::Response fixed_event_stream(const AppState& state, const types::ChatCompletionRequest& request);

}  // namespace quorvane::server

/*
 * Builds a canned chat completion from constants, the configured model name and the clock, without
 * calling any model. Both the JSON form and the event-stream form start from the same envelope and
 * then add their choices and, where due, the usage. The stream is assembled as one string before
 * it is returned, so the order in which events are appended is the order the client reads them.
 */
#include "server/fixed_answer.hpp"

#include <algorithm>
#include <ctime>

#include "server/service_handlers.hpp"
#include "types/json/parse.hpp"
#include "types/json/value.hpp"
#include "types/json/writer.hpp"

namespace quorvane::server {
namespace {

constexpr std::string_view kFixedText = "Task handled locally by QUORVANE.";

// The counts do not depend on the request or on the text; the total has to stay the sum of the
// other two, 5 + 10 = 15.
json::Object fixed_usage() {
  return json::Object{{"completion_tokens", std::uint64_t{5}},
                      {"prompt_tokens", std::uint64_t{10}},
                      {"total_tokens", std::uint64_t{15}}};
}

// The members every answer and chunk shares (free objects: names in ascending order).
json::Object envelope(const AppState& state, std::string_view object, std::uint64_t created) {
  // The creation time comes from the caller so that the chunks of one stream can share it.
  return json::Object{{"created", created},
                      {"id", "quorvane-local"},
                      {"model", state.config.llm.model},
                      {"object", std::string(object)}};
}

void append_event(std::string& out, const json::Object& chunk) {
  out += "data: ";
  out += json::write(chunk);
  out += "\n\n";
}

}  // namespace

// Raw JSON that does not parse, is not an object or lacks the member counts as not asking, so a
// malformed option never fails the request here.
bool asks_for_usage(const types::ChatCompletionRequest& request) {
  const auto member = std::ranges::find(request.extra, "stream_options", &types::RawMember::name);
  if (member == request.extra.end()) return false;
  auto options = json::parse(member->json);
  if (!options || !options->as_object()) return false;
  const auto include = options->as_object()->find("include_usage");
  // Only the JSON value true counts: the string "true" or the number 1 leaves the usage chunk out.
  return include != options->as_object()->end() && include->second == json::Value(true);
}

http::Response fixed_answer(const AppState& state) {
  json::Object message{{"content", std::string(kFixedText)}, {"role", "assistant"}};
  json::Object choice{{"finish_reason", "stop"}, {"index", std::uint64_t{0}}, {"message", std::move(message)}};
  json::Object body = envelope(state, "chat.completion", static_cast<std::uint64_t>(std::time(nullptr)));
  body.emplace("choices", json::Array{json::Value(std::move(choice))});
  body.emplace("usage", fixed_usage());
  return json_response(200, json::write(body));
}

http::Response fixed_event_stream(const AppState& state, const types::ChatCompletionRequest& request) {
  // Read once, so a stream built across a second boundary still carries one creation time in its
  // chunks.
  const auto created = static_cast<std::uint64_t>(std::time(nullptr));
  std::string events;
  json::Object first = envelope(state, "chat.completion.chunk", created);
  json::Object delta{{"content", std::string(kFixedText)}, {"role", "assistant"}};
  first.emplace("choices", json::Array{json::Value(json::Object{
                               {"delta", std::move(delta)}, {"finish_reason", nullptr}, {"index", std::uint64_t{0}}})});
  append_event(events, first);
  json::Object finish = envelope(state, "chat.completion.chunk", created);
  finish.emplace("choices", json::Array{json::Value(json::Object{
                                {"delta", json::Object{}}, {"finish_reason", "stop"}, {"index", std::uint64_t{0}}})});
  append_event(events, finish);
  if (asks_for_usage(request)) {
    json::Object usage = envelope(state, "chat.completion.chunk", created);
    // The usage chunk keeps an empty choices array, so a client that loops over choices finds none
    // instead of a missing member.
    usage.emplace("choices", json::Array{});
    usage.emplace("usage", fixed_usage());
    append_event(events, usage);
  }
  // The end marker is not JSON, so it is written directly rather than through append_event.
  events += "data: [DONE]\n\n";
  http::Response response;
  response.headers = event_stream_headers();
  response.body = std::move(events);
  return response;
}

}  // namespace quorvane::server

/*
 * Converts a chat completion between its two forms: the server-sent events of a streamed answer
 * and the single JSON body of a whole one. assemble_completion merges the deltas of the events
 * into choices and tool calls keyed by index, then writes the body; render_chunks goes the other
 * way and splits a body into events. Both carry the common leading members through Header, and
 * both return nothing when the input cannot be read. is_usage_event picks out the chunk that
 * reports usage alone.
 */
#include "server/cache_convert.hpp"

#include <cstdint>
#include <map>

#include "types/json/parse.hpp"
#include "types/json/value.hpp"
#include "types/json/writer.hpp"

namespace quorvane::server {
namespace {

using json::Value;

// The pointer leads into the object and is good only while that object lives unchanged. Null means
// the key is absent; a JSON null comes back as a Value.
const Value* member(const json::Object& object, std::string_view name) {
  auto found = object.find(name);
  return found == object.end() ? nullptr : &found->second;
}

// Missing, non-string and empty all give the empty view, so callers cannot tell them apart. The
// view points into the value's own string.
std::string_view text_of(const Value* value) {
  const std::string* text = value == nullptr ? nullptr : value->as_string();
  return text == nullptr ? std::string_view{} : std::string_view(*text);
}

// A missing or non-numeric index counts as 0, so a lone choice or tool call without one is still
// assembled; several without one merge into the same entry.
std::uint64_t index_of(const json::Object& object) {
  const Value* index = member(object, "index");
  if (index == nullptr || !index->is_number()) return 0;
  return static_cast<std::uint64_t>(index->as_double());
}

// The data lines of one event, joined; nothing for an event without data.
std::optional<std::string> event_data(std::string_view event) {
  // Stays unset until a data line is seen, which keeps an event without data apart from one whose
  // data is empty. The lines "data: a" and "data:b" give a and b joined by a newline.
  std::optional<std::string> data;
  while (!event.empty()) {
    const auto end = event.find('\n');
    std::string_view line = event.substr(0, end);
    event.remove_prefix(end == std::string_view::npos ? event.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("data:")) continue;
    line.remove_prefix(5);
    if (line.starts_with(' ')) line.remove_prefix(1);
    if (data) data->push_back('\n');
    data = data.value_or("").append(line);
  }
  return data;
}

// The members every completion (and chunk) begins with, in the order upstreams send them.
struct Header {
  Value id = "";
  Value created = std::uint64_t{0};
  Value model = "";
  std::optional<Value> system_fingerprint;

  // A member the object lacks keeps its default, so write can always give id, created and model;
  // system_fingerprint has no default and is then left out.
  void take(const json::Object& object) {
    if (const Value* v = member(object, "id")) id = *v;
    if (const Value* v = member(object, "created")) created = *v;
    if (const Value* v = member(object, "model")) model = *v;
    if (const Value* v = member(object, "system_fingerprint")) system_fingerprint = *v;
  }
  // Leaves the JSON object open: the caller appends further members, each beginning with a comma,
  // and the closing brace.
  void write(std::string& out, std::string_view object_type) const {
    out.append(R"({"id":)");
    json::append_value(out, id);
    out.append(R"(,"object":)");
    json::append_string(out, object_type);
    out.append(R"(,"created":)");
    json::append_value(out, created);
    out.append(R"(,"model":)");
    json::append_value(out, model);
    if (system_fingerprint) {
      out.append(R"(,"system_fingerprint":)");
      json::append_value(out, *system_fingerprint);
    }
  }
};

struct ToolCall {
  std::string id, type = "function", name, arguments;
};

struct Choice {
  std::string role = "assistant";
  // No content at all and an empty string are kept apart, because write_content writes null for
  // the one and "" for the other.
  std::optional<std::string> content;
  // Keyed by the index received, so the fragments of one call meet in one entry and the calls are
  // written in index order.
  std::map<std::uint64_t, ToolCall> tool_calls;
  Value finish_reason;

  void add_delta(const json::Object& delta) {
    if (const Value* role_value = member(delta, "role"); role_value && role_value->is_string()) {
      role = *role_value->as_string();
    }
    if (const Value* piece = member(delta, "content"); piece && piece->is_string()) {
      content = content.value_or("").append(*piece->as_string());
    }
    const Value* calls = member(delta, "tool_calls");
    if (calls == nullptr || !calls->is_array()) return;
    for (const Value& call_value : *calls->as_array()) {
      const json::Object* call = call_value.as_object();
      if (call == nullptr) continue;
      ToolCall& assembled = tool_calls[index_of(*call)];
      // id and type replace, and an empty one in a later fragment leaves the earlier value alone.
      // name and arguments arrive in pieces and are joined: {"a" and then :1} give {"a":1}.
      if (auto id = text_of(member(*call, "id")); !id.empty()) assembled.id = id;
      if (auto type = text_of(member(*call, "type")); !type.empty()) assembled.type = type;
      const Value* function = member(*call, "function");
      if (function == nullptr || !function->is_object()) continue;
      assembled.name.append(text_of(member(*function->as_object(), "name")));
      assembled.arguments.append(text_of(member(*function->as_object(), "arguments")));
    }
  }
};

// A streamed delta carries the call's index to tie fragments together; in a full message the array
// position serves, and nullopt leaves the index out.
void write_tool_call(std::string& out, const ToolCall& call, std::optional<std::uint64_t> index) {
  out.push_back('{');
  if (index) {
    out.append(R"("index":)");
    json::append_uint(out, *index);
    out.push_back(',');
  }
  out.append(R"("id":)");
  json::append_string(out, call.id);
  out.append(R"(,"type":)");
  json::append_string(out, call.type);
  out.append(R"(,"function":{"name":)");
  json::append_string(out, call.name);
  out.append(R"(,"arguments":)");
  json::append_string(out, call.arguments);
  out.append("}}");
}

void write_content(std::string& out, const std::optional<std::string>& content) {
  if (content) {
    json::append_string(out, *content);
  } else {
    out.append("null");
  }
}

std::optional<json::Object> parse_object(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value->as_object());
}

}  // namespace

std::optional<std::string> assemble_completion(const std::vector<std::string>& events) {
  Header header;
  std::map<std::uint64_t, Choice> choices;
  std::optional<Value> usage;
  bool first = true;
  for (const std::string& event : events) {
    auto data = event_data(event);
    if (!data || *data == "[DONE]") continue;
    auto chunk = parse_object(*data);
    // One unreadable chunk gives up the whole answer, since skipping it could yield a completion
    // with a gap.
    if (!chunk) return std::nullopt;
    if (first) header.take(*chunk);
    first = false;
    // Taken before the choices are looked at, so a chunk without a choices list still counts. A
    // null usage in a later chunk does not erase an object already seen.
    if (const Value* u = member(*chunk, "usage"); u && u->is_object()) usage = *u;
    const Value* list = member(*chunk, "choices");
    if (list == nullptr || !list->is_array()) continue;
    for (const Value& item : *list->as_array()) {
      const json::Object* choice = item.as_object();
      if (choice == nullptr) continue;
      Choice& assembled = choices[index_of(*choice)];
      if (const Value* delta = member(*choice, "delta"); delta && delta->is_object()) {
        assembled.add_delta(*delta->as_object());
      }
      if (const Value* reason = member(*choice, "finish_reason"); reason && !reason->is_null()) {
        assembled.finish_reason = *reason;
      }
    }
  }
  // No chunk was read, for instance when the events held [DONE] alone, so there is nothing to
  // assemble.
  if (first) return std::nullopt;

  std::string out;
  header.write(out, "chat.completion");
  out.append(R"(,"choices":[)");
  bool later = false;
  for (const auto& [index, choice] : choices) {
    if (later) out.push_back(',');
    later = true;
    out.append(R"({"index":)");
    json::append_uint(out, index);
    out.append(R"(,"message":{"role":)");
    json::append_string(out, choice.role);
    out.append(R"(,"content":)");
    // Null is written only beside tool calls: with neither content nor calls the message gets "".
    write_content(out, choice.content || !choice.tool_calls.empty() ? choice.content : std::string());
    if (!choice.tool_calls.empty()) {
      out.append(R"(,"tool_calls":[)");
      bool later_call = false;
      for (const auto& [call_index, call] : choice.tool_calls) {
        if (later_call) out.push_back(',');
        later_call = true;
        write_tool_call(out, call, std::nullopt);
      }
      out.push_back(']');
    }
    out.append(R"(},"finish_reason":)");
    json::append_value(out, choice.finish_reason);
    out.push_back('}');
  }
  out.push_back(']');
  if (usage) {
    out.append(R"(,"usage":)");
    json::append_value(out, *usage);
  }
  out.push_back('}');
  return out;
}

// A choice becomes a chunk with the role and the entire content, one chunk per tool call, then an
// empty delta with the finish reason. One choice with two tool calls thus gives four chunks, then
// a usage event if asked for and present, and [DONE] last. A malformed choice gives nothing rather
// than part of a stream.
std::optional<std::vector<std::string>> render_chunks(std::string_view body, bool include_usage) {
  auto completion = parse_object(body);
  if (!completion) return std::nullopt;
  Header header;
  header.take(*completion);
  const Value* list = member(*completion, "choices");
  if (list == nullptr || !list->is_array()) return std::nullopt;

  std::vector<std::string> events;
  // delta is inserted as it stands and must already be JSON text. The blank line at the end closes
  // the event.
  auto chunk = [&](std::uint64_t index, const std::string& delta, const Value& finish_reason) {
    std::string out = "data: ";
    header.write(out, "chat.completion.chunk");
    out.append(R"(,"choices":[{"index":)");
    json::append_uint(out, index);
    out.append(R"(,"delta":)").append(delta).append(R"(,"finish_reason":)");
    json::append_value(out, finish_reason);
    out.append("}]}\n\n");
    events.push_back(std::move(out));
  };
  for (const Value& item : *list->as_array()) {
    const json::Object* choice = item.as_object();
    if (choice == nullptr) return std::nullopt;
    const std::uint64_t index = index_of(*choice);
    const Value* message_value = member(*choice, "message");
    if (message_value == nullptr || !message_value->is_object()) return std::nullopt;
    const json::Object& message = *message_value->as_object();
    std::string delta = R"({"role":)";
    const std::string_view role = text_of(member(message, "role"));
    json::append_string(delta, role.empty() ? "assistant" : role);
    delta.append(R"(,"content":)");
    const Value* content = member(message, "content");
    json::append_value(delta, content == nullptr ? Value(nullptr) : *content);
    delta.push_back('}');
    chunk(index, delta, Value(nullptr));
    if (const Value* calls = member(message, "tool_calls"); calls && calls->is_array()) {
      // Calls are numbered by their position in the array; an index stored in the body is not
      // read.
      std::uint64_t call_index = 0;
      for (const Value& call_value : *calls->as_array()) {
        const json::Object* call = call_value.as_object();
        if (call == nullptr) return std::nullopt;
        ToolCall piece{std::string(text_of(member(*call, "id"))), std::string(text_of(member(*call, "type"))), {}, {}};
        if (const Value* function = member(*call, "function"); function && function->is_object()) {
          piece.name = text_of(member(*function->as_object(), "name"));
          piece.arguments = text_of(member(*function->as_object(), "arguments"));
        }
        std::string call_delta = R"({"tool_calls":[)";
        write_tool_call(call_delta, piece, call_index++);
        call_delta.append("]}");
        chunk(index, call_delta, Value(nullptr));
      }
    }
    const Value* reason = member(*choice, "finish_reason");
    chunk(index, "{}", reason == nullptr ? Value(nullptr) : *reason);
  }
  if (const Value* usage = member(*completion, "usage"); include_usage && usage && usage->is_object()) {
    std::string out = "data: ";
    header.write(out, "chat.completion.chunk");
    out.append(R"(,"choices":[],"usage":)");
    json::append_value(out, *usage);
    out.append("}\n\n");
    events.push_back(std::move(out));
  }
  events.emplace_back("data: [DONE]\n\n");
  return events;
}

// True only for a chunk with a usage object and an empty choices array: usage on a chunk that also
// has a choice does not count, nor do [DONE] or unreadable data.
bool is_usage_event(std::string_view event) {
  auto data = event_data(event);
  if (!data || *data == "[DONE]") return false;
  auto chunk = parse_object(*data);
  if (!chunk) return false;
  const Value* choices = member(*chunk, "choices");
  const Value* usage = member(*chunk, "usage");
  return usage != nullptr && usage->is_object() && choices != nullptr && choices->is_array() &&
         choices->as_array()->empty();
}

}  // namespace quorvane::server

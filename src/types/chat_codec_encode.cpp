// Compact JSON of the chat records: members in declared order, absent
// optional members left out, ContentPart with "type" first. What the client sent
// and no stage changed is written as its SourceText.

#include "types/chat_codec.hpp"
#include "types/chat_codec_detail.hpp"
#include "types/json/float_format.hpp"
#include "types/json/writer.hpp"

namespace quorvane::types {
namespace {

using json::append_string;

// Whether `current` still equals what its source text decodes to. The text is read
// again rather than compared through a flag, as stages replace records freely.
template <class T, class Decode>
bool unchanged(const SourceText& source, const T& current, Decode&& decode) {
  if (source.text.empty()) return false;
  codec::ChatReader reader(source.text, Dialect::OpenAi);
  T original{};
  return decode(reader, original) && original == current;
}

bool same_member(const ChatCompletionRequest& a, const ChatCompletionRequest& b, std::size_t index) {
  switch (index) {
    case 0: return a.model == b.model;
    case 2: return a.temperature == b.temperature;
    case 3: return a.top_p == b.top_p;
    case 4: return a.max_tokens == b.max_tokens;
    case 5: return a.stream == b.stream;
    case 6: return !a.tools && !b.tools;  // only a null list is noted whole
    case 7: return a.tool_choice == b.tool_choice;
    case 8: return a.stop == b.stop;
    default: return false;  // messages carry their own texts
  }
}

bool member_unchanged(const ChatCompletionRequest& request, std::size_t index) {
  const SourceText& source = request.member_source[index];
  if (source.text.empty()) return false;
  codec::ChatReader reader(source.text, Dialect::OpenAi);
  ChatCompletionRequest original;
  return codec::decode_request_member(reader, original, index) && same_member(original, request, index);
}

// ,"name": — every member but the first of a record.
void append_member(std::string& out, std::string_view name) {
  // The name goes out without escaping, so it must be a literal that needs none. Names that came
  // from the client take the path through append_extra, which escapes them.
  out += ",\"";
  out += name;
  out += "\":";
}

// Members kept from the client, after the declared ones, as they came.
void append_extra(std::string& out, const RawMembers& extra) {
  for (const RawMember& member : extra) {
    out.push_back(',');
    append_string(out, member.name);
    out.push_back(':');
    // The value is already JSON text and is copied byte for byte; passing it through append_string
    // would turn a number or an object into a quoted string. A member named seed with json 7 comes
    // out as ,"seed":7.
    out += member.json;
  }
}

// The comma goes before each item except the first, so an empty list gives [] and no trailing
// comma can appear. append_item must write exactly one complete value.
template <class T, class F>
void append_list(std::string& out, const std::vector<T>& items, F&& append_item) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    append_item(out, item);
  }
  out.push_back(']');
}

void append_image_url(std::string& out, const ImageUrl& image_url) {
  out += R"({"url":)";
  append_string(out, image_url.url);
  if (image_url.detail) {
    append_member(out, "detail");
    append_string(out, *image_url.detail);
  }
  out.push_back('}');
}

// The kept members go in before the closing brace, after the tag and the payload. The else branch
// takes whatever is not text to be an image, so a further alternative in ContentPart would make
// std::get throw here.
void append_part(std::string& out, const ContentPart& part) {
  if (const auto* text = std::get_if<TextPart>(&part)) {
    out += R"({"type":"text","text":)";
    append_string(out, text->text);
    append_extra(out, text->extra);
  } else {
    const auto& image = std::get<ImagePart>(part);
    out += R"({"type":"image_url","image_url":)";
    append_image_url(out, image.image_url);
    append_extra(out, image.extra);
  }
  out.push_back('}');
}

void append_content(std::string& out, const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) {
    append_string(out, *text);
  } else {
    append_list(out, std::get<std::vector<ContentPart>>(content), append_part);
  }
}

void append_message(std::string& out, const ChatMessage& message) {
  if (unchanged(message.source, message, codec::decode_message)) {
    out += message.source.text;
    return;
  }
  out += R"({"role":)";
  append_string(out, message.role_text.empty() ? to_string(message.role) : message.role_text);
  switch (message.content_form) {
    case ContentForm::Given:
      append_member(out, "content");
      append_content(out, message.content);
      break;
    case ContentForm::Null: out += R"(,"content":null)"; break;
    case ContentForm::Absent: break;
  }
  if (message.name) {
    append_member(out, "name");
    append_string(out, *message.name);
  }
  if (message.tool_call_id) {
    append_member(out, "tool_call_id");
    append_string(out, *message.tool_call_id);
  }
  append_extra(out, message.extra);
  out.push_back('}');
}

void append_tool(std::string& out, const Tool& tool) {
  if (unchanged(tool.source, tool, codec::decode_tool)) {
    out += tool.source.text;
    return;
  }
  out += R"({"type":)";
  append_string(out, tool.type);
  out += R"(,"function":{"name":)";
  append_string(out, tool.function.name);
  if (tool.function.description) {
    append_member(out, "description");
    append_string(out, *tool.function.description);
  }
  if (tool.function.parameters) {
    append_member(out, "parameters");
    json::append_value(out, *tool.function.parameters);
  }
  append_extra(out, tool.function.extra);
  out.push_back('}');
  append_extra(out, tool.extra);
  out.push_back('}');
}

void append_tool_choice(std::string& out, const ToolChoice& choice) {
  if (const auto* text = std::get_if<std::string>(&choice)) {
    append_string(out, *text);
    return;
  }
  const auto& object = std::get<ToolChoiceObject>(choice);
  out += R"({"type":)";
  append_string(out, object.type);
  out += R"(,"function":{"name":)";
  append_string(out, object.function.name);
  // Closes the function object, then the choice itself.
  out += "}}";
}

// A rough byte count used only to reserve space. The 32 and 64 added for each part leave room for
// the JSON around the text or URL; escapes, detail and kept members are not counted, so the real
// output can be longer.
std::size_t content_size(const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return text->size();
  std::size_t size = 0;
  for (const auto& part : std::get<std::vector<ContentPart>>(content)) {
    if (const auto* text = std::get_if<TextPart>(&part)) size += text->text.size() + 32;
    else size += std::get<ImagePart>(part).image_url.url.size() + 64;
  }
  return size;
}

}  // namespace

std::string encode_request(const ChatCompletionRequest& request) {
  std::size_t estimate = 256 + request.model.size();
  for (const auto& message : request.messages) estimate += content_size(message.content) + 64;
  std::string out;
  out.reserve(estimate + estimate / 16);
  // A declared member still holding what was sent (null included) goes out as sent.
  const auto as_sent = [&](std::size_t index, std::string_view name) {
    if (!member_unchanged(request, index)) return false;
    if (index != 0) append_member(out, name);
    out += request.member_source[index].text;
    return true;
  };
  out += R"({"model":)";
  if (!as_sent(0, "model")) append_string(out, request.model);
  append_member(out, "messages");
  append_list(out, request.messages, append_message);
  if (!as_sent(2, "temperature") && request.temperature) {
    append_member(out, "temperature");
    json::append_float(out, *request.temperature);
  }
  if (!as_sent(3, "top_p") && request.top_p) {
    append_member(out, "top_p");
    json::append_float(out, *request.top_p);
  }
  if (!as_sent(4, "max_tokens") && request.max_tokens) {
    append_member(out, "max_tokens");
    json::append_uint(out, *request.max_tokens);
  }
  if (!as_sent(5, "stream") && request.stream) {
    append_member(out, "stream");
    out += *request.stream ? "true" : "false";
  }
  if (request.tools) {
    append_member(out, "tools");
    append_list(out, *request.tools, append_tool);
  } else {
    as_sent(6, "tools");
  }
  if (!as_sent(7, "tool_choice") && request.tool_choice) {
    append_member(out, "tool_choice");
    append_tool_choice(out, *request.tool_choice);
  }
  if (!as_sent(8, "stop") && request.stop) {
    append_member(out, "stop");
    append_list(out, *request.stop, [](std::string& o, const std::string& s) { append_string(o, s); });
  }
  append_extra(out, request.extra);
  out.push_back('}');
  return out;
}

void forget_source_texts(ChatCompletionRequest& request) {
  for (auto& message : request.messages) message.source = {};
  if (request.tools) {
    for (auto& tool : *request.tools) tool.source = {};
  }
  request.member_source = {};
}

std::string encode_message(const ChatMessage& message) {
  std::string out;
  append_message(out, message);
  return out;
}

std::string encode_content(const MessageContent& content) {
  std::string out;
  append_content(out, content);
  return out;
}

std::string encode_content_part(const ContentPart& part) {
  std::string out;
  append_part(out, part);
  return out;
}

std::string encode_image_url(const ImageUrl& image_url) {
  std::string out;
  append_image_url(out, image_url);
  return out;
}

// Every member here is written unconditionally; only the messages inside choices can leave members
// out, by the rules of append_message.
std::string encode_response(const ChatCompletionResponse& response) {
  std::string out;
  out += R"({"id":)";
  append_string(out, response.id);
  append_member(out, "object");
  append_string(out, response.object);
  append_member(out, "created");
  json::append_uint(out, response.created);
  append_member(out, "model");
  append_string(out, response.model);
  append_member(out, "choices");
  append_list(out, response.choices, [](std::string& o, const ChatCompletionChoice& choice) {
    // The index is the one stored in the choice, not its position in the list, so the caller must
    // have set it.
    o += R"({"index":)";
    json::append_uint(o, choice.index);
    append_member(o, "message");
    append_message(o, choice.message);
    append_member(o, "finish_reason");
    append_string(o, choice.finish_reason);
    o.push_back('}');
  });
  append_member(out, "usage");
  out += R"({"prompt_tokens":)";
  json::append_uint(out, response.usage.prompt_tokens);
  append_member(out, "completion_tokens");
  json::append_uint(out, response.usage.completion_tokens);
  append_member(out, "total_tokens");
  json::append_uint(out, response.usage.total_tokens);
  // The first brace ends usage, which was opened by hand above, and the second ends the response.
  out += "}}";
  return out;
}

}  // namespace quorvane::types

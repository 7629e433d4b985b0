/*
 * Gives the wire names of roles and plain-text views of message content, which is either one
 * string or a list of parts. The list form is flattened by joining its text parts with newlines,
 * and searching goes through that same joined text.
 */
#include "types/content.hpp"

namespace quorvane::types {

std::string_view to_string(MessageRole role) {
  switch (role) {
    case MessageRole::System: return "system";
    case MessageRole::User: return "user";
    case MessageRole::Assistant: return "assistant";
    case MessageRole::Tool: return "tool";
  }
  return "user";
}

std::string text_content(const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return *text;
  return text_content(std::get<std::vector<ContentPart>>(content));
}

std::string text_content(const std::vector<ContentPart>& parts) {
  std::string view;
  bool first = true;
  for (const auto& part : parts) {
    const auto* text = std::get_if<TextPart>(&part);
    if (text == nullptr) continue;
    // Testing first rather than view.empty() keeps the separator after an empty leading part: ""
    // and "b" give "\nb".
    if (!first) view.push_back('\n');
    view += text->text;
    first = false;
  }
  return view;
}

bool contains(const MessageContent& content, std::string_view pattern) {
  if (const auto* text = std::get_if<std::string>(&content)) {
    return std::string_view(*text).find(pattern) != std::string_view::npos;
  }
  // A pattern can match across two parts if it includes the newline between them.
  return text_content(content).find(pattern) != std::string::npos;
}

bool is_empty(const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content)) return text->empty();
  return std::get<std::vector<ContentPart>>(content).empty();
}

}  // namespace quorvane::types

#pragma once
// The plain-text view of message content.

#include <string>
#include <string_view>

#include "types/chat.hpp"

namespace quorvane::types {

// The text itself, or the text parts joined by single line feeds (images skipped).
std::string text_content(const MessageContent& content);
std::string text_content(const std::vector<ContentPart>& parts);
// Exact, case-sensitive substring test over text_content(content).
bool contains(const MessageContent& content, std::string_view pattern);
// Whether the content is empty: an empty text, or a list with no parts at all.
bool is_empty(const MessageContent& content);

}  // namespace quorvane::types


#pragma once
// Keyword classifier: labels a request from fixed key phrases in its latest user
// message. Needs no model and cannot fail; the model-based classifier falls back
// to it.

#include <string>
#include <vector>

#include "types/chat.hpp"
#include "types/intent.hpp"

namespace quorvane::intent {

// The last message whose role is user, or nullptr when there is none.
const types::ChatMessage* latest_user_message(const std::vector<types::ChatMessage>& messages);

// The content's text, lower-cased: a text lower-cased as a whole, or each text
// part lower-cased and the parts joined by single line feeds (image parts
// contribute nothing). Full Unicode lower-casing.
std::string lowered_text(const types::MessageContent& content);

// The first key phrase found, in group order and then phrase order, decides the
// intent; no phrase gives Unknown at 0.3. Messages are only read.
types::IntentClassification classify_by_keywords(const std::vector<types::ChatMessage>& messages);

}  // namespace quorvane::intent

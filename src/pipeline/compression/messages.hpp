#pragma once
// The content strategy on chat messages: each text (a plain content, or each text
// part of a list) of the chosen roles' messages is shortened on its own; a message
// with nothing to shorten is copied exactly as it came.

#include <optional>
#include <vector>

#include "config/config.hpp"
#include "types/chat.hpp"

namespace quorvane::pipeline::compression {

// The message with its texts shortened, or nothing when none changed (or its role
// is not one of config.roles).
std::optional<types::ChatMessage> shorten_message(const types::ChatMessage& message,
                                                  const config::TextCompressionConfig& config);

std::vector<types::ChatMessage> shorten_messages(const std::vector<types::ChatMessage>& messages,
                                                 const config::TextCompressionConfig& config);

}  // namespace quorvane::pipeline::compression

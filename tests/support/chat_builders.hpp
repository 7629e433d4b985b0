#pragma once
// Chat messages for tests: a role and its content, nothing else set.

#include <utility>

#include "types/chat.hpp"

namespace quorvane::testing {

inline types::ChatMessage message(types::MessageRole role, types::MessageContent content) {
  types::ChatMessage built;
  built.role = role;
  built.content = std::move(content);
  return built;
}

inline types::ChatMessage user(types::MessageContent content) {
  return message(types::MessageRole::User, std::move(content));
}

}  // namespace quorvane::testing

#pragma once
// Text formatting of MessageContent: exactly what text_content returns.
//   fmt::format("{}", content) == text_content(content)

#include <fmt/format.h>

#include <string_view>

#include "types/content.hpp"

template <>
struct fmt::formatter<quorvane::types::MessageContent> : fmt::formatter<std::string_view> {
  auto format(const quorvane::types::MessageContent& content, fmt::format_context& ctx) const {
    const std::string text = quorvane::types::text_content(content);
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};

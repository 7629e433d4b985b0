#include "pipeline/context_compressor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <variant>

#include "pipeline/compression/messages.hpp"
#include "types/content.hpp"

namespace quorvane::pipeline {
namespace {

// The notice with two 20-digit numbers.
constexpr std::size_t kNoticeReserve = 96;

bool is_image(const types::ContentPart& part) { return std::holds_alternative<types::ImagePart>(part); }

}  // namespace

// Without images the parts become one plain text. With images they stay a list: the
// compressed text view takes the place of the first text part (keeping its extra
// members), later text parts are folded into it, image parts stay where they were.
types::MessageContent compress_parts(const ContextCompressor& compressor,
                                     const std::vector<types::ContentPart>& parts) {
  std::string text = compressor.compress_owned(types::text_content(parts));
  if (std::ranges::none_of(parts, is_image)) return text;
  std::vector<types::ContentPart> out;
  out.reserve(parts.size());
  bool text_placed = false;
  for (const types::ContentPart& part : parts) {
    if (is_image(part)) {
      out.push_back(part);
    } else if (!text_placed) {
      text_placed = true;
      out.push_back(types::TextPart{std::exchange(text, std::string()), std::get<types::TextPart>(part).extra});
    }
  }
  return out;
}

std::uint64_t count_lines(std::string_view text) noexcept {
  const auto breaks = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  const bool open_tail = !text.empty() && text.back() != '\n';
  return breaks + (open_tail ? 1 : 0);
}

std::string ContextCompressor::compress(std::string_view text) const {
  const std::uint64_t lines = count_lines(text);
  if (lines <= line_limit()) return std::string(text);
  return truncate(text, lines);
}

std::string ContextCompressor::compress_owned(std::string text) const {
  const std::uint64_t lines = count_lines(text);
  if (lines <= line_limit()) return text;
  return truncate(text, lines);
}

// Called only when the text has more lines than the limit, so every kept line
// ends in a line feed.
std::string ContextCompressor::truncate(std::string_view text, std::uint64_t lines) const {
  const std::uint64_t keep = line_limit();
  std::size_t kept_end = 0;
  for (std::uint64_t i = 0; i < keep; ++i) kept_end = text.find('\n', kept_end) + 1;

  std::string out;
  out.reserve(kNoticeReserve + kept_end);
  fmt::format_to(std::back_inserter(out), "[Output truncated: {} lines -> showing first {}]\n",
                 lines, keep);
  std::size_t pos = 0;
  while (pos < kept_end) {
    const std::size_t lf = text.find('\n', pos);
    // A carriage return before the line feed belongs to the break, which is
    // written as a bare line feed.
    const std::size_t line_end = lf > pos && text[lf - 1] == '\r' ? lf - 1 : lf;
    out.append(text.substr(pos, line_end - pos));
    out.push_back('\n');
    pos = lf + 1;
  }
  return out;
}

std::vector<types::ChatMessage> compress_messages(const ContextCompressor& compressor,
                                                  const std::vector<types::ChatMessage>& messages) {
  if (compressor.config().content()) return compression::shorten_messages(messages, compressor.config());
  std::vector<types::ChatMessage> out;
  out.reserve(messages.size());
  for (const types::ChatMessage& message : messages) {
    if (message.role != types::MessageRole::User) {
      out.push_back(message);
      continue;
    }
    types::ChatMessage compressed{types::MessageRole::User, {}, message.name, message.tool_call_id};
    compressed.content_form = message.content_form;
    compressed.extra = message.extra;
    if (const auto* plain = std::get_if<std::string>(&message.content)) {
      compressed.content = compressor.compress(*plain);
    } else {
      compressed.content = compress_parts(compressor, std::get<std::vector<types::ContentPart>>(message.content));
    }
    out.push_back(std::move(compressed));
  }
  return out;
}

}  // namespace quorvane::pipeline

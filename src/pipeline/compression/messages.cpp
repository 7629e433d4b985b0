/*
 * Applies the text shortening to chat messages without touching the originals. A message passes
 * the role check first, then its content is handled either as one string or as a list of parts. An
 * empty result means "unchanged" at each level, so a message is copied for editing only once a
 * shorter text exists.
 */
#include "pipeline/compression/messages.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>

#include "pipeline/compression/content.hpp"

namespace quorvane::pipeline::compression {
namespace {

// Matches the role's string form exactly, so an empty list chooses no role.
bool role_chosen(types::MessageRole role, const std::vector<std::string>& roles) {
  return std::ranges::find(roles, types::to_string(role)) != roles.end();
}

// Each text part on its own; image parts and every member stay as they are.
std::optional<std::vector<types::ContentPart>> shorten_parts(const std::vector<types::ContentPart>& parts,
                                                             const config::TextCompressionConfig& config) {
  std::optional<std::vector<types::ContentPart>> out;
  WorkCount work;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto* part = std::get_if<types::TextPart>(&parts[i]);
    if (part == nullptr) continue;
    auto text = shorten_text(part->text, config, work);
    if (!text) continue;
    // The whole list is copied at the first part that changes; index i then names the same part in
    // both lists, and later changes go into that copy.
    if (!out) out = parts;
    std::get<types::TextPart>((*out)[i]).text = std::move(*text);
  }
  return out;
}

}  // namespace

std::optional<types::ChatMessage> shorten_message(const types::ChatMessage& message,
                                                  const config::TextCompressionConfig& config) {
  if (!role_chosen(message.role, config.roles)) return std::nullopt;
  if (const auto* plain = std::get_if<std::string>(&message.content)) {
    WorkCount work;
    auto text = shorten_text(*plain, config, work);
    if (!text) return std::nullopt;
    types::ChatMessage out = message;
    out.content = std::move(*text);
    return out;
  }
  // Any content that is not a plain string must be a part list here, since std::get throws on
  // another alternative.
  auto parts = shorten_parts(std::get<std::vector<types::ContentPart>>(message.content), config);
  if (!parts) return std::nullopt;
  types::ChatMessage out = message;
  out.content = std::move(*parts);
  return out;
}

// Yields one message per input message in the same order, whether or not it was shortened.
std::vector<types::ChatMessage> shorten_messages(const std::vector<types::ChatMessage>& messages,
                                                 const config::TextCompressionConfig& config) {
  std::vector<types::ChatMessage> out;
  out.reserve(messages.size());
  for (const types::ChatMessage& message : messages) {
    if (auto shortened = shorten_message(message, config)) {
      out.push_back(std::move(*shortened));
    } else {
      out.push_back(message);
    }
  }
  return out;
}

}  // namespace quorvane::pipeline::compression

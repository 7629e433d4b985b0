#pragma once
// Context compression before a request leaves for the upstream API. Strategy "head"
// cuts long user messages to their first lines behind a notice saying how much was
// cut; strategy "content" shortens pasted material by kind (compression/) and
// leaves prose whole.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "types/chat.hpp"

namespace quorvane::pipeline {

// Lines as compress counts them: split after each line feed, a carriage return
// right before a line feed belongs to the break, and the part after the last
// line feed is a line only when it is not empty.
std::uint64_t count_lines(std::string_view text) noexcept;

class ContextCompressor {
 public:
  // Under "head" only text-compression.max-files-in-listing (the line limit) is used.
  explicit ContextCompressor(config::TextCompressionConfig config) : config_(std::move(config)) {}

  // At most the limit of lines: the text byte for byte. Otherwise the notice
  // "[Output truncated: {} lines -> showing first {}]\n" and the first lines,
  // each ended by a bare line feed.
  std::string compress(std::string_view text) const;
  // The same, taking ownership: a text within the limit is returned as it is.
  std::string compress_owned(std::string text) const;

  std::uint64_t line_limit() const noexcept { return config_.max_files_in_listing; }
  const config::TextCompressionConfig& config() const noexcept { return config_; }

 private:
  std::string truncate(std::string_view text, std::uint64_t lines) const;

  config::TextCompressionConfig config_;
};

// The compressed form of a user message sent as parts: the text parts joined by line
// feeds and passed through compress, as a plain text when no part is an image, else
// as a list with that text at the place of the first text part and every image part
// unchanged in its place.
types::MessageContent compress_parts(const ContextCompressor& compressor,
                                     const std::vector<types::ContentPart>& parts);

// A new list of the same length and order. Under "head" each user message's content is
// compressed (compress, or compress_parts for a list), keeping everything else of the
// message, and other messages are copied unchanged; under "content" see
// compression::shorten_messages.
std::vector<types::ChatMessage> compress_messages(const ContextCompressor& compressor,
                                                  const std::vector<types::ChatMessage>& messages);

}  // namespace quorvane::pipeline

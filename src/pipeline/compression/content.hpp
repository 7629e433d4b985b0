#pragma once
// The content strategy on one text: split into blocks, each shortened by its kind.

#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "pipeline/compression/lines.hpp"

namespace quorvane::pipeline::compression {

// The shortened text, or nothing when no block had anything to leave out (the text
// then goes on exactly as it came). `work` grows by the steps taken.
std::optional<std::string> shorten_text(std::string_view text, const config::TextCompressionConfig& config,
                                        WorkCount& work);

}  // namespace quorvane::pipeline::compression

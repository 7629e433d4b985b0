#pragma once
// Tool pre-selection: proposes simple shell commands (a listing, a file count)
// for requests answered locally, from a few phrases of the latest user message.
// The commands are only proposed; nothing here runs them.

#include <vector>

#include "config/config.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"
#include "types/pipeline_records.hpp"

namespace quorvane::pipeline {

class ToolPreSelector {
 public:
  // Only tool-execution.enabled is used.
  explicit ToolPreSelector(config::ToolExecutionConfig config) : config_(std::move(config)) {}

  // Commands for Shell, or for SimpleCode above 0.8; none when disabled.
  std::vector<types::LocalCommand> select(const types::IntentClassification& classification,
                                          const std::vector<types::ChatMessage>& messages) const;

  // The listing command ("ls -la src" or "ls -la tests"), then the counting
  // command ("find . -type f"), each when the latest user message asks for it.
  std::vector<types::LocalCommand> extract_commands(
      const std::vector<types::ChatMessage>& messages) const;

 private:
  config::ToolExecutionConfig config_;
};

}  // namespace quorvane::pipeline

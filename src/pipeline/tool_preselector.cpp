/*
 * Proposes local commands for a request by looking for a few phrases in its latest user message.
 * select is the gate, testing configuration, intent and confidence, and hands over to
 * extract_commands, which can also be called directly and then skips those tests. An empty list
 * means that nothing was proposed.
 */
#include "pipeline/tool_preselector.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "intent/keyword_classifier.hpp"

namespace quorvane::pipeline {
namespace {

// SimpleCode qualifies only strictly above this (the float nearest 0.8).
constexpr float kSimpleCodeMinConfidence = 0.8F;

bool has(std::string_view text, std::string_view phrase) {
  return text.find(phrase) != std::string_view::npos;
}

types::LocalCommand command(std::string program, std::vector<std::string> args) {
  return {std::move(program), std::move(args), std::nullopt, false};
}

}  // namespace

std::vector<types::LocalCommand> ToolPreSelector::select(
    const types::IntentClassification& classification,
    const std::vector<types::ChatMessage>& messages) const {
  if (!config_.enabled) return {};
  const bool shell = classification.intent == types::Intent::Shell;
  // Shell qualifies at any confidence, SimpleCode at 0.9 but not at exactly 0.8F.
  const bool sure_simple_code = classification.intent == types::Intent::SimpleCode &&
                                classification.confidence > kSimpleCodeMinConfidence;
  if (shell || sure_simple_code) return extract_commands(messages);
  return {};
}

std::vector<types::LocalCommand> ToolPreSelector::extract_commands(
    const std::vector<types::ChatMessage>& messages) const {
  const types::ChatMessage* user = intent::latest_user_message(messages);
  if (user == nullptr) return {};

  // Plain substring tests over the lower-cased text view: "list" also matches
  // "playlist", "file" matches "profile", "count" matches "account".
  const std::string text = intent::lowered_text(user->content);
  std::vector<types::LocalCommand> commands;
  if (has(text, "list") || has(text, "show") || has(text, "what's in")) {
    // "src" wins over "test", so "list src and test" proposes only the src listing; with neither
    // word there is no listing.
    if (has(text, "src")) {
      commands.push_back(command("ls", {"-la", "src"}));
    } else if (has(text, "test")) {
      commands.push_back(command("ls", {"-la", "tests"}));
    }
  }
  // This test is independent of the listing: "show src and count files" yields ls first, then
  // find.
  if ((has(text, "count") || has(text, "how many")) && has(text, "file")) {
    commands.push_back(command("find", {".", "-type", "f"}));
  }
  return commands;
}

}  // namespace quorvane::pipeline

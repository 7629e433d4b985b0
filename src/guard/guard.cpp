#include "guard/guard.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "guard/rule_set.hpp"
#include "log/log.hpp"

namespace quorvane::guard {

namespace {

struct ModeName {
  std::string_view name;
  Mode mode;
};
constexpr std::array<ModeName, 3> kModes{{
    {"off", Mode::Off},
    {"redact", Mode::Redact},
    {"block", Mode::Block},
}};

// Calls `visit` with every text of the request that is scanned: the content text or
// each text part, of every message.
template <class Request, class Visit>
void for_each_text(Request& request, Visit visit) {
  for (auto& message : request.messages) {
    if (auto* text = std::get_if<std::string>(&message.content)) {
      visit(*text);
      continue;
    }
    for (auto& part : std::get<std::vector<types::ContentPart>>(message.content)) {
      if (auto* text_part = std::get_if<types::TextPart>(&part)) visit(text_part->text);
    }
  }
}

}  // namespace

std::string Report::joined_ids() const {
  std::string joined;
  for (const std::string& id : rule_ids) {
    if (!joined.empty()) joined += ", ";
    joined += id;
  }
  return joined;
}

std::expected<std::shared_ptr<const Guard>, config::ConfigError> Guard::create(
    const config::GuardConfig& config) {
  const auto named = std::ranges::find(kModes, config.secrets, &ModeName::name);
  if (named == kModes.end()) {
    return std::unexpected(
        config::ConfigError::validation("guard.secrets must be off, redact or block"));
  }
  auto rules = select_rules(config);
  if (!rules) return std::unexpected(std::move(rules.error()));
  // When off, the built-in rules need no compiling; extra patterns still must compile.
  if (named->mode == Mode::Off) {
    if (config.extra_patterns.empty()) return nullptr;
    std::erase_if(*rules, [](const Rule& rule) { return find_builtin_rule(rule.id) != nullptr; });
  }
  auto scanner = Scanner::compile(std::move(*rules));
  if (!scanner) {
    return std::unexpected(config::ConfigError::validation("guard: " + scanner.error()));
  }
  if (named->mode == Mode::Off) return nullptr;
  return std::shared_ptr<const Guard>(new Guard(named->mode, std::move(*scanner)));
}

void Guard::note(const Finding& finding, Report& report) const {
  ++report.secrets;
  const std::string& id = scanner_.rules()[finding.rule].id;
  if (std::ranges::find(report.rule_ids, id) == report.rule_ids.end()) report.rule_ids.push_back(id);
}

void Guard::inspect(std::string_view text, Report& report) const {
  for (const Finding& finding : scanner_.scan(text)) note(finding, report);
}

void Guard::redact(std::string& text, Report& report) const {
  const auto findings = scanner_.scan(text);
  if (findings.empty()) return;
  std::string redacted;
  redacted.reserve(text.size());
  std::size_t copied = 0;
  for (const Finding& finding : findings) {
    note(finding, report);
    redacted.append(text, copied, finding.begin - copied);
    redacted += "[REDACTED:";
    redacted += scanner_.rules()[finding.rule].id;
    redacted += ']';
    copied = finding.end;
  }
  redacted.append(text, copied);
  text = std::move(redacted);
}

std::optional<Refusal> Guard::screen(types::ChatCompletionRequest& request) const {
  Report report;
  if (mode_ == Mode::Block) {
    for_each_text(std::as_const(request), [&](const std::string& text) { inspect(text, report); });
    if (report.secrets == 0) return std::nullopt;
    log::info(log::kGuard, "Blocked a request with {} secrets ({})", report.secrets, report.joined_ids());
    return Refusal{403, "Request not forwarded: it contains secrets (" + report.joined_ids() + ")"};
  }
  for_each_text(request, [&](std::string& text) { redact(text, report); });
  if (report.secrets > 0) {
    log::info(log::kGuard, "Redacted {} secrets ({})", report.secrets, report.joined_ids());
  }
  return std::nullopt;
}

}  // namespace quorvane::guard

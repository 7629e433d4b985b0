#include "guard/guard.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include "guard/json_scan.hpp"
#include "guard/rule_set.hpp"
#include "log/log.hpp"

namespace quorvane::guard {

namespace {

struct ModeName {
  std::string_view name;
  Mode mode;
};
// Names are matched exactly, so "Redact" with a capital is refused.
constexpr std::array<ModeName, 3> kModes{{
    {"off", Mode::Off},
    {"redact", Mode::Redact},
    {"block", Mode::Block},
}};

// Calls `text` with every text of the request that is scanned (the content text or
// each text part, of every message) and `json` with the JSON text of every kept raw
// member, in the order the encoder writes them.
template <class Request, class Text, class Json>
void for_each_scanned(Request& request, Text text, Json json) {
  // Taking the list by auto& keeps its constness, so one walk serves both read-only inspection and
  // rewriting in place.
  const auto members = [&](auto& list) {
    for (auto& member : list) json(member.json);
  };
  for (auto& message : request.messages) {
    if (auto* content = std::get_if<std::string>(&message.content)) {
      text(*content);
    } else {
      // Content that is not a string must hold the part list, or std::get throws.
      for (auto& part : std::get<std::vector<types::ContentPart>>(message.content)) {
        std::visit(
            [&](auto& typed) {
              // Parts without a text member are passed over at compile time, but their extra
              // members are still scanned.
              if constexpr (requires { typed.text; }) text(typed.text);
              members(typed.extra);
            },
            part);
      }
    }
    members(message.extra);
  }
  if (request.tools) {
    for (auto& tool : *request.tools) {
      members(tool.function.extra);
      members(tool.extra);
    }
  }
  members(request.extra);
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

std::expected<std::shared_ptr<const Guard>, ConfigError> Guard::create(
    const config::GuardConfig& config) {
  const auto named = std::ranges::find(kModes, config.secrets, &ModeName::name);
  if (named == kModes.end()) {
    return std::unexpected(
        ConfigError::validation("guard.secrets must be off, redact or block"));
  }
  auto rules = select_rules(config);
  if (!rules) return std::unexpected(std::move(rules.error()));
  // When off, the built-in rules need no compiling; extra patterns still must compile.
  if (named->mode == Mode::Off) {
    // This is success holding a null pointer, so callers must test the pointer as well as the
    // expected.
    if (config.extra_patterns.empty()) return nullptr;
    // select_rules refuses extra patterns with a built-in id, so this drops no extra pattern.
    std::erase_if(*rules, [](const Rule& rule) { return find_builtin_rule(rule.id) != nullptr; });
  }
  auto scanner = Scanner::compile(std::move(*rules));
  if (!scanner) {
    return std::unexpected(ConfigError::validation("guard: " + scanner.error()));
  }
  if (named->mode == Mode::Off) return nullptr;
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<const Guard>(new Guard(named->mode, std::move(*scanner)));
}

void Guard::note(const Finding& finding, Report& report) const {
  ++report.secrets;
  const std::string& id = scanner_.rules()[finding.rule].id;
  const auto known = std::ranges::find(report.rule_ids, id);
  if (known != report.rule_ids.end()) {
    ++report.counts[static_cast<std::size_t>(known - report.rule_ids.begin())];
  } else {
    report.rule_ids.push_back(id);
    report.counts.push_back(1);
  }
}

void Guard::inspect(std::string_view text, Report& report) const {
  for (const Finding& finding : scanner_.scan(text)) note(finding, report);
}

void Guard::redact(std::string& text, Report& report) const { replace(text, scanner_.scan(text), report); }

std::vector<Finding> Guard::find_in_json(std::string_view json) const {
  auto findings = scan_json(scanner_, json);
  // Only text that fails to parse is scanned as plain text; valid JSON without secrets yields an
  // empty list and stops here.
  return findings ? std::move(*findings) : scanner_.scan(json);
}

void Guard::inspect_json(std::string_view json, Report& report) const {
  for (const Finding& finding : find_in_json(json)) note(finding, report);
}

void Guard::redact_json(std::string& json, Report& report) const { replace(json, find_in_json(json), report); }

// Findings must be in text order without overlaps, or the unsigned finding.begin - copied wraps
// around. Their offsets refer to the old text, so the result is built apart: "key=abcd;" with [4,
// 8) of rule x becomes "key=[REDACTED:x];".
void Guard::replace(std::string& text, const std::vector<Finding>& findings, Report& report) const {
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

std::optional<Refusal> Guard::conclude(const Report& report) const {
  if (report.secrets == 0) return std::nullopt;
  if (mode_ == Mode::Block) {
    // The log line and the refusal carry the count or rule ids, not the matched text.
    log::info(log::kGuard, "Blocked a request with {} secrets ({})", report.secrets, report.joined_ids());
    return Refusal{403, "Request not forwarded: it contains secrets (" + report.joined_ids() + ")"};
  }
  log::info(log::kGuard, "Redacted {} secrets ({})", report.secrets, report.joined_ids());
  return std::nullopt;
}

std::optional<Refusal> Guard::screen(types::ChatCompletionRequest& request, Report* found) const {
  Report local;
  Report& report = found != nullptr ? *found : local;
  if (mode_ == Mode::Block) {
    for_each_scanned(
        std::as_const(request), [&](const std::string& text) { inspect(text, report); },
        [&](const std::string& json) { inspect_json(json, report); });
  } else {
    for_each_scanned(
        request, [&](std::string& text) { redact(text, report); },
        [&](std::string& json) { redact_json(json, report); });
  }
  return conclude(report);
}

std::optional<Refusal> Guard::screen_body(std::string& body, BodyKind kind, Report* found) const {
  Report local;
  Report& report = found != nullptr ? *found : local;
  if (kind == BodyKind::Json) {
    mode_ == Mode::Block ? inspect_json(body, report) : redact_json(body, report);
  } else if (kind == BodyKind::Text) {
    mode_ == Mode::Block ? inspect(body, report) : redact(body, report);
  }
  return conclude(report);
}

}  // namespace quorvane::guard

#pragma once
// The boundary guard: finds secrets in the text of a request about to leave for the
// upstream API and redacts them or refuses the request, as configured.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "guard/scanner.hpp"
#include "types/chat.hpp"

namespace quorvane::guard {

enum class Mode : std::uint8_t { Off, Redact, Block };

// The secrets found in one request.
struct Report {
  std::size_t secrets = 0;
  std::vector<std::string> rule_ids;  // in order of first appearance, each once
  std::vector<std::size_t> counts;    // the secrets of each id, in the order of rule_ids

  // "a, b": the ids for log lines and refusals.
  std::string joined_ids() const;
};

// The answer to a request that is not forwarded.
struct Refusal {
  int status = 403;
  std::string body;  // "Request not forwarded: it contains secrets (ids)"
};

// How a pass-through request body is screened, by its media type.
enum class BodyKind : std::uint8_t {
  Json,       // application/json, */*+json: every string of the value (the bytes as text if it does not parse)
  Text,       // text/*, form-urlencoded, XML, NDJSON/JSON Lines: the bytes as text, escapes not decoded
  Unscanned,  // anything else (multipart uploads, audio, octet streams), no content type, or compressed
};
BodyKind body_kind(std::optional<std::string_view> content_type, std::optional<std::string_view> content_encoding);

class Guard {
 public:
  // Checks the section (mode, rule ids, extra pattern ids and patterns, in that
  // order; extra patterns are compiled even when the mode is off) and builds the
  // guard. No guard (nullptr) when the mode is off: nothing is scanned.
  static std::expected<std::shared_ptr<const Guard>, ConfigError> create(
      const config::GuardConfig& config);

  Mode mode() const { return mode_; }
  const Scanner& scanner() const { return scanner_; }

  // The one call before a request is encoded for the upstream API. Redact: every
  // secret in the message texts (text content and text parts, all roles) and in the
  // strings of the kept raw members (openai mode: tool calls and their arguments,
  // unknown members of the request, messages, parts and tools) becomes
  // "[REDACTED:<rule-id>]" and one INFO line is logged. Block: a request holding a
  // secret is left as is and the refusal comes back. Each text and each string is
  // scanned on its own: a secret split across two of them is not seen.
  // `found`, when given, receives what was found.
  std::optional<Refusal> screen(types::ChatCompletionRequest& request, Report* found = nullptr) const;

  // The same for a pass-through body of the given kind.
  std::optional<Refusal> screen_body(std::string& body, BodyKind kind, Report* found = nullptr) const;

  // Replaces every secret of one text; counts them into `report`.
  void redact(std::string& text, Report& report) const;
  // Counts the secrets of one text into `report`, changing nothing.
  void inspect(std::string_view text, Report& report) const;
  // The same for JSON text: the secrets inside its strings, replaced so that the text
  // stays valid JSON with every other byte unchanged. Text that is not JSON is
  // scanned as plain text.
  void redact_json(std::string& json, Report& report) const;
  void inspect_json(std::string_view json, Report& report) const;

 private:
  Guard(Mode mode, Scanner scanner) : mode_(mode), scanner_(std::move(scanner)) {}

  void note(const Finding& finding, Report& report) const;
  std::vector<Finding> find_in_json(std::string_view json) const;
  void replace(std::string& text, const std::vector<Finding>& findings, Report& report) const;
  // The log line, and the refusal in block mode, for a screened request.
  std::optional<Refusal> conclude(const Report& report) const;

  Mode mode_;
  Scanner scanner_;
};

}  // namespace quorvane::guard

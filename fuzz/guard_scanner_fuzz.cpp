// Scans and redacts arbitrary bytes with every built-in rule and two extra patterns.
// Secrets must come in text order, inside the text, never overlapping, and the
// redacted text must be the original with exactly those spans replaced. Read as JSON,
// a valid text stays valid after redaction, and inspection counts what redaction replaced.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "guard/guard.hpp"
#include "types/chat_codec.hpp"
#include "types/json/parse.hpp"

namespace {

using quorvane::guard::Guard;

const Guard& guard() {
  static const auto built = [] {
    quorvane::config::GuardConfig config;
    config.secrets = "redact";
    config.extra_patterns = {{"fuzz-token", "fz_[A-Za-z0-9]{8,}"}, {"fuzz-any", "x.{3}y"}};
    auto created = Guard::create(config);
    if (!created) std::abort();
    return *created;
  }();
  return *built;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto findings = guard().scanner().scan(text);
  std::string expected;
  std::size_t copied = 0;
  for (const auto& finding : findings) {
    if (finding.begin < copied || finding.begin >= finding.end || finding.end > text.size()) {
      die("secrets out of order, overlapping or outside the text");
    }
    if (finding.rule >= guard().scanner().rules().size()) die("unknown rule index");
    expected.append(text, copied, finding.begin - copied);
    expected += "[REDACTED:" + guard().scanner().rules()[finding.rule].id + "]";
    copied = finding.end;
  }
  expected.append(text, copied);

  std::string redacted = text;
  quorvane::guard::Report report;
  guard().redact(redacted, report);
  if (redacted != expected || report.secrets != findings.size()) die("redaction differs from the findings");

  std::string json = text;
  quorvane::guard::Report replaced;
  quorvane::guard::Report counted;
  guard().redact_json(json, replaced);
  guard().inspect_json(text, counted);
  if (replaced.secrets != counted.secrets) die("JSON inspection and redaction count differently");
  if (quorvane::json::parse(text) && !quorvane::json::parse(json)) die("redaction broke valid JSON");
  return 0;
}

#pragma once
// Secret detection rules: what a match looks like (a Hyperscan pattern), which part
// of it is the secret, and the checks that cut false positives.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::guard {

// The part of a match that is replaced.
enum class Extent : std::uint8_t {
  Whole,          // the whole match, trailing blanks and "\n" escapes trimmed
  AssignedValue,  // after the first '=' or ':', blanks and one pair of quotes stripped
  UrlPassword,    // between "scheme://user:" and the last '@'
  // A PEM or OpenPGP private key block from its BEGIN line: header lines, the base64
  // body (raw or with "\n" escapes, as in a JSON file) and the END line when there
  // is one; a block cut short is still covered up to where its body stops.
  PemBlock,
};

// Characters that continue a token: the secret must not touch one on either side.
enum class Edge : std::uint8_t {
  Free,      // no edge test
  Alnum,     // [A-Za-z0-9]
  Word,      // [A-Za-z0-9_]
  WordDash,  // [A-Za-z0-9_-]
  Base64,    // [A-Za-z0-9+/]
};

// A check on the secret itself.
enum class Check : std::uint8_t {
  Shape,           // the pattern's shape is enough
  Entropy,         // at least 3 bits of Shannon entropy per character (no XXXX placeholders)
  HighEntropy,     // at least 3.5 bits per character
  NotPlaceholder,  // not "${VAR}", "<token>", "{{x}}", "%s", nor one repeated character
  JwtHeader,       // the first segment decodes to a JSON object naming "alg"
  PemBody,         // at least 64 base64 characters after the BEGIN line
};

struct Rule {
  std::string id;
  std::string pattern;  // Hyperscan syntax, compiled with HS_FLAG_SOM_LEFTMOST
  // The match starts inside the key of a KEY=value line: the rest of the key
  // ([A-Z0-9_]*), an optional "export " and blanks must lead back to the start of a
  // line (text start, a line feed or a "\n" escape).
  bool env_line = false;
  Extent extent = Extent::Whole;
  Edge edge = Edge::Free;
  Check check = Check::Shape;
};

// The built-in rules, in priority order (an earlier rule wins a tie).
std::span<const Rule> builtin_rules();
const Rule* find_builtin_rule(std::string_view id);

}  // namespace quorvane::guard

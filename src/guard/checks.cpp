/*
 * Decides whether a rule's pattern match really holds a secret, and which bytes of the text it
 * covers. secret_in_match drives the work: it tests the line start if the rule asks for it,
 * narrows or extends the match to the secret, looks at the neighbouring bytes, and runs the rule's
 * content check. A failed step ends the call with no result. Spans are half-open byte offsets into
 * the full text, since several steps look outside the match. No state is kept between calls.
 */
#include "guard/checks.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace quorvane::guard {

namespace {

bool is_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Tells whether a byte next to a secret would make it part of a longer token. Free accepts all
// neighbours.
bool continues_token(Edge edge, unsigned char c) {
  switch (edge) {
    case Edge::Free: return false;
    case Edge::Alnum: return is_alnum(c);
    case Edge::Word: return is_alnum(c) || c == '_';
    case Edge::WordDash: return is_alnum(c) || c == '_' || c == '-';
    case Edge::Base64: return is_alnum(c) || c == '+' || c == '/';
  }
  return false;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Drops trailing blanks and "\n"/"\r" escapes (a block quoted inside JSON text).
Span trim_tail(std::string_view text, Span span) {
  while (span.end > span.begin) {
    const char last = text[span.end - 1];
    if (is_blank(last) || last == '\\') {
      --span.end;
    } else if ((last == 'n' || last == 'r') && span.end - span.begin >= 2 &&
               text[span.end - 2] == '\\') {
      // An "n" or "r" is dropped only together with the backslash before it, so a token that
      // merely ends in "n" keeps its last letter.
      span.end -= 2;
    } else {
      break;
    }
  }
  return span;
}

Span assigned_value(std::string_view text, Span match) {
  std::size_t begin = text.find_first_of("=:", match.begin);
  // The search runs over the whole text, so a separator found past the match is ignored and the
  // match start is used instead.
  begin = begin < match.end ? begin + 1 : match.begin;
  while (begin < match.end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  std::size_t end = match.end;
  if (begin < end && (text[begin] == '"' || text[begin] == '\'')) {
    // For KEY="abc" at offsets 0 to 9, begin is 4 here; end drops to 8 and begin rises to 5,
    // leaving abc. The length test stops a lone quote from serving as both the opening and the
    // closing one.
    if (end - begin >= 2 && text[end - 1] == text[begin]) --end;
    ++begin;
  }
  return {begin, end};
}

Span url_password(std::string_view text, Span match) {
  const std::string_view body = text.substr(match.begin, match.end - match.begin);
  const std::size_t scheme_end = body.find("://");
  const std::size_t colon = body.find(':', scheme_end == std::string_view::npos ? 0 : scheme_end + 3);
  // An empty span makes secret_in_match reject the match. The colon test must come first, because
  // back() is undefined on an empty body.
  if (colon == std::string_view::npos || body.back() != '@') return {match.end, match.end};
  return {match.begin + colon + 1, match.end - 1};
}

bool is_base64(char c) {
  return is_alnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
}

// Skips blanks and "\n"/"\r" escapes.
std::size_t skip_line_breaks(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    if (is_blank(text[pos])) {
      ++pos;
    } else if (text[pos] == '\\' && pos + 1 < text.size() && (text[pos + 1] == 'n' || text[pos + 1] == 'r')) {
      pos += 2;
    } else {
      break;
    }
  }
  return pos;
}

// The END line at `pos` ("-----END ... -----"), or npos.
std::size_t end_line_end(std::string_view text, std::size_t pos) {
  if (text.substr(pos, 8) != "-----END") return std::string_view::npos;
  const std::size_t close = text.substr(pos + 8, 48).find("-----");
  // The window began 8 bytes after pos and the closing dashes add 5: for "-----END KEY-----" close
  // is 4 and the line is 8 + 4 + 5 = 17 bytes long.
  return close == std::string_view::npos ? close : pos + 8 + close + 5;
}

// Extends the match over the key's header lines and base64 runs up to the END line. If that line
// is absent, the block ends after the last piece accepted, so a truncated key is still covered.
Span pem_block(std::string_view text, Span match) {
  std::size_t end = match.end;
  std::size_t pos = match.end;
  while (true) {
    pos = skip_line_breaks(text, pos);
    if (pos >= text.size()) break;
    if (const std::size_t end_line = end_line_end(text, pos); end_line != std::string_view::npos) {
      end = end_line;
      break;
    }
    std::size_t word = pos;
    while (word < text.size() && (is_alnum(static_cast<unsigned char>(text[word])) || text[word] == '-')) ++word;
    if (word > pos && word < text.size() && text[word] == ':') {  // "Proc-Type: 4,ENCRYPTED"
      // A header value runs to a real newline or to a backslash, which may begin an escaped one.
      pos = text.find_first_of("\n\\", word);
      if (pos == std::string_view::npos) pos = text.size();
    } else if (is_base64(text[pos])) {
      while (pos < text.size() && is_base64(text[pos])) ++pos;
    } else {
      break;
    }
    // Set after a piece is consumed, so blanks skipped in front of foreign text stay outside the
    // block.
    end = pos;
  }
  return {match.begin, end};
}

Span narrow(const Rule& rule, std::string_view text, Span match) {
  switch (rule.extent) {
    case Extent::Whole: return trim_tail(text, match);
    case Extent::AssignedValue: return assigned_value(text, match);
    case Extent::UrlPassword: return url_password(text, match);
    case Extent::PemBlock: return pem_block(text, match);
  }
  return match;
}

bool is_placeholder(std::string_view value) {
  if (value.empty() || value.front() == '$' || value.front() == '%') return true;
  if (value.front() == '<' && value.back() == '>') return true;
  if (value.starts_with("{{")) return true;
  // A value made of one repeated character, such as "xxxx", is a placeholder too.
  return value.find_first_not_of(value.front()) == std::string_view::npos;
}

int base64url_digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// A JWT's first segment decodes to a JSON object header naming its algorithm.
bool has_jwt_header(std::string_view token) {
  const std::string_view segment = token.substr(0, token.find('.'));
  std::string header;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : segment) {
    const int digit = base64url_digit(static_cast<unsigned char>(c));
    if (digit < 0) return false;
    // Six bits enter per character and a byte leaves once eight are waiting. For "ey", 30 and 50
    // give 1970 with count 12; shifting right by 4 yields 123, which is '{'. Old high bits fall
    // off the unsigned value harmlessly, as only the low ones are read.
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    count += 6;
    if (count >= 8) {
      count -= 8;
      header += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return header.starts_with('{') && header.find("\"alg\"") != std::string::npos;
}

bool has_pem_body(std::string_view block) {
  // Searching from 5 passes the opening dashes, so this finds the end of the BEGIN marker.
  const std::size_t marker_end = block.find("-----", 5);
  if (marker_end == std::string_view::npos) return false;
  std::string_view body = block.substr(marker_end + 5);
  body = body.substr(0, body.find("-----END"));
  const auto body_chars = std::ranges::count_if(body, [](char c) {
    return is_alnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
  });
  return body_chars >= 64;
}

bool is_key_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Walks back from `pos` over the rest of a key, "export " and blanks to a line start.
bool begins_env_line(std::string_view text, std::size_t pos) {
  while (pos > 0 && is_key_char(text[pos - 1])) --pos;
  while (pos > 0 && (text[pos - 1] == ' ' || text[pos - 1] == '\t')) --pos;
  // For "export FOO=" with the match at FOO, pos has moved from 7 to 6, just behind "export", and
  // goes on to 0. The blank test rejects "exportFOO".
  if (pos >= 6 && text.substr(pos - 6, 6) == "export" && pos < text.size() &&
      (text[pos] == ' ' || text[pos] == '\t')) {
    pos -= 6;
    while (pos > 0 && (text[pos - 1] == ' ' || text[pos - 1] == '\t')) --pos;
  }
  if (pos == 0 || text[pos - 1] == '\n') return true;
  // Inside JSON text a line break may be a backslash followed by "n", which also counts as a line
  // start.
  return pos >= 2 && text[pos - 2] == '\\' && text[pos - 1] == 'n';
}

bool passes(Check check, std::string_view secret) {
  switch (check) {
    case Check::Shape: return true;
    // Entropy is at most log2 of the length, so a secret under 8 bytes cannot reach 3.0, and one
    // under 12 cannot reach 3.5.
    case Check::Entropy: return shannon_entropy(secret) >= 3.0;
    case Check::HighEntropy: return shannon_entropy(secret) >= 3.5;
    case Check::NotPlaceholder: return !is_placeholder(secret);
    case Check::JwtHeader: return has_jwt_header(secret);
    case Check::PemBody: return has_pem_body(secret);
  }
  return false;
}

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// Shannon entropy in bits per byte, from 0 for a single repeated byte to 8. "aabb" gives 1.0 and
// eight different bytes give 3.0.
double shannon_entropy(std::string_view bytes) {
  if (bytes.empty()) return 0.0;
  std::array<std::size_t, 256> counts{};
  for (const char c : bytes) ++counts[static_cast<unsigned char>(c)];
  double entropy = 0.0;
  const auto total = static_cast<double>(bytes.size());
  for (const std::size_t count : counts) {
    // Absent bytes must be skipped, since log2(0) is minus infinity and the product would be NaN.
    if (count == 0) continue;
    const double p = static_cast<double>(count) / total;
    entropy -= p * std::log2(p);
  }
  return entropy;
}

std::optional<Span> secret_in_match(const Rule& rule, std::string_view text, Span match) {
  if (rule.env_line && !begins_env_line(text, match.begin)) return std::nullopt;
  Span secret = narrow(rule, text, match);
  if (secret.begin >= secret.end) return std::nullopt;
  // Tested on the narrowed span, not the match, so the neighbours are those of the secret itself.
  // A continuing token rejects the match; the span is not widened.
  if (rule.edge != Edge::Free) {
    if (secret.begin > 0 && continues_token(rule.edge, static_cast<unsigned char>(text[secret.begin - 1])))
      return std::nullopt;
    if (secret.end < text.size() && continues_token(rule.edge, static_cast<unsigned char>(text[secret.end])))
      return std::nullopt;
  }
  if (!passes(rule.check, text.substr(secret.begin, secret.end - secret.begin))) return std::nullopt;
  while (secret.begin > 0 && is_utf8_continuation(text[secret.begin])) --secret.begin;
  while (secret.end < text.size() && is_utf8_continuation(text[secret.end])) ++secret.end;
  // Both ends now lie on UTF-8 character boundaries, so cutting out the span splits no character.
  // The widening follows the checks, which therefore saw only the secret's own bytes.
  return secret;
}

}  // namespace quorvane::guard

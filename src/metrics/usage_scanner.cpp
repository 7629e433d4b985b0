#include "metrics/usage_scanner.hpp"

#include <algorithm>

namespace quorvane::metrics {
namespace {

constexpr std::string_view kKey = "\"usage\"";

enum class Parse { Complete, NotObject, Incomplete };

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The unsigned integer after `"name"` and its colon, at `pos` of the object body.
std::uint64_t read_number(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (is_blank(text[pos]) || text[pos] == ':')) ++pos;
  std::uint64_t value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(text[pos] - '0');
    ++pos;
  }
  return value;
}

// Reads the value after the key at text[0]: an object of depth-one numbers.
Parse parse_member(std::string_view text, TokenUsage& out) {
  std::size_t pos = kKey.size();
  while (pos < text.size() && is_blank(text[pos])) ++pos;
  if (pos == text.size()) return Parse::Incomplete;
  if (text[pos] != ':') return Parse::NotObject;
  ++pos;
  while (pos < text.size() && is_blank(text[pos])) ++pos;
  if (pos == text.size()) return Parse::Incomplete;
  if (text[pos] != '{') return Parse::NotObject;
  int depth = 0;
  bool in_string = false;
  std::size_t key_start = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (in_string) {
      if (c == '\\') {
        ++pos;
      } else if (c == '"') {
        in_string = false;
        if (depth == 1) {
          const std::string_view name = text.substr(key_start, pos - key_start);
          if (name == "prompt_tokens") out.prompt_tokens = read_number(text, pos + 1);
          if (name == "completion_tokens") out.completion_tokens = read_number(text, pos + 1);
        }
      }
    } else if (c == '"') {
      in_string = true;
      key_start = pos + 1;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return Parse::Complete;
    }
  }
  return Parse::Incomplete;
}

}  // namespace

std::size_t UsageScanner::scan(std::string_view text) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(kKey, from);
    if (at == std::string_view::npos) return std::string_view::npos;
    TokenUsage found;
    switch (parse_member(text.substr(at), found)) {
      case Parse::Complete: usage_ = found; break;
      case Parse::NotObject: break;
      case Parse::Incomplete: return at;
    }
    from = at + kKey.size();
  }
}

void UsageScanner::feed(std::string_view piece) {
  // A carry exists only while a "usage" member (or its key) is cut at a boundary:
  // once per stream at most, so joining the next piece to it is rare.
  std::string joined;
  std::string_view text = piece;
  if (!carry_.empty()) {
    joined = std::move(carry_);
    joined.append(piece);
    text = joined;
  }
  carry_.clear();
  const std::size_t open = scan(text);
  if (open != std::string_view::npos) {
    if (text.size() - open <= kMaxCarry) carry_.assign(text.substr(open));
    return;
  }
  // The key itself may be cut: keep the bytes from a quote that could start it.
  const std::string_view end = text.substr(text.size() - std::min(text.size(), kKey.size() - 1));
  if (const std::size_t quote = end.rfind('"'); quote != std::string_view::npos) {
    const std::string_view start = end.substr(quote);
    if (kKey.starts_with(start)) carry_.assign(start);
  }
}

std::optional<TokenUsage> find_usage(std::string_view text) {
  // The last usage object wins, and a whole answer has it at its end: search backwards.
  for (std::size_t end = text.size(); end >= kKey.size();) {
    const std::size_t at = text.rfind(kKey, end - kKey.size());
    if (at == std::string_view::npos) break;
    TokenUsage found;
    if (parse_member(text.substr(at), found) == Parse::Complete) return found;
    if (at == 0) break;
    end = at + kKey.size() - 1;
  }
  return std::nullopt;
}

}  // namespace quorvane::metrics

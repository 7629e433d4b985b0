#include "guard/json_scan.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "guard/checks.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace quorvane::guard {
namespace {

constexpr int kMaxNesting = 128;   // arrays and objects inside each other
constexpr int kMaxEmbedding = 4;   // JSON text in a string of JSON text in a string …

bool is_space(char c) { return text::kAsciiBlanks.find(c) != std::string_view::npos; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A checking walk over JSON text that records where the contents of each string lie.
class Walker {
 public:
  explicit Walker(std::string_view text) : text_(text) {}

  // Whether the text is one JSON value; strings() then holds every string's contents.
  bool walk() {
    skip_space();
    if (!value(0)) return false;
    skip_space();
    return at_ == text_.size();
  }
  const std::vector<Span>& strings() const { return strings_; }

 private:
  bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
  bool peek_digit() const { return at_ < text_.size() && is_digit(text_[at_]); }
  void skip_space() {
    while (at_ < text_.size() && is_space(text_[at_])) ++at_;
  }
  void skip_digits() {
    while (peek_digit()) ++at_;
  }

  bool value(int depth) {
    if (at_ >= text_.size()) return false;
    switch (text_[at_]) {
      case '{': return container(depth + 1, '}', true);
      case '[': return container(depth + 1, ']', false);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool container(int depth, char close, bool object) {
    if (depth > kMaxNesting) return false;
    ++at_;
    skip_space();
    if (peek(close)) {
      ++at_;
      return true;
    }
    for (;;) {
      if (object) {
        if (!peek('"') || !string()) return false;
        skip_space();
        if (!peek(':')) return false;
        ++at_;
        skip_space();
      }
      if (!value(depth)) return false;
      skip_space();
      if (peek(close)) {
        ++at_;
        return true;
      }
      if (!peek(',')) return false;
      ++at_;
      skip_space();
    }
  }

  bool string() {
    const std::size_t begin = ++at_;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '"') {
        strings_.push_back({begin, at_});
        ++at_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\' && !escape()) return false;
      ++at_;
    }
    return false;
  }

  // At a backslash: checks the escape and leaves `at_` on its last byte.
  bool escape() {
    if (++at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == 'u') {
      if (text_.size() - at_ < 5) return false;
      for (int i = 1; i <= 4; ++i) {
        if (!is_hex(text_[at_ + i])) return false;
      }
      at_ += 4;
      return true;
    }
    return std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos;
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool number() {
    if (peek('-')) ++at_;
    if (peek('0')) {
      ++at_;
    } else if (peek_digit()) {
      skip_digits();
    } else {
      return false;
    }
    if (peek('.')) {
      ++at_;
      if (!peek_digit()) return false;
      skip_digits();
    }
    if (peek('e') || peek('E')) {
      ++at_;
      if (peek('+') || peek('-')) ++at_;
      if (!peek_digit()) return false;
      skip_digits();
    }
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::vector<Span> strings_;
};

unsigned hex_value(std::string_view four) {
  unsigned value = 0;
  for (const char c : four) {
    value = value * 16 + static_cast<unsigned>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return value;
}

bool is_high_surrogate(unsigned code) { return code >= 0xD800 && code <= 0xDBFF; }
bool is_low_surrogate(unsigned code) { return code >= 0xDC00 && code <= 0xDFFF; }

// Calls emit(raw_begin, raw_end, bytes, plain) for each run of plain bytes and each
// escape sequence of checked string contents, with the UTF-8 bytes it stands for
// (plain: the bytes are the raw ones, one for one). A lone surrogate stands for U+FFFD.
template <class Emit>
void for_each_sequence(std::string_view raw, Emit emit) {
  std::string bytes;
  std::size_t at = 0;
  while (at < raw.size()) {
    const std::size_t slash = raw.find('\\', at);
    if (slash != at) {
      const std::size_t end = slash == std::string_view::npos ? raw.size() : slash;
      emit(at, end, raw.substr(at, end - at), true);
      at = end;
      continue;
    }
    bytes.clear();
    std::size_t end = at + 2;
    const char c = raw[at + 1];
    if (c == 'u') {
      unsigned code = hex_value(raw.substr(at + 2, 4));
      end = at + 6;
      if (is_high_surrogate(code) && raw.substr(end, 2) == "\\u" &&
          is_low_surrogate(hex_value(raw.substr(end + 2, 4)))) {
        code = 0x10000 + ((code - 0xD800) << 10) + (hex_value(raw.substr(end + 2, 4)) - 0xDC00);
        end += 6;
      } else if (is_high_surrogate(code) || is_low_surrogate(code)) {
        code = 0xFFFD;
      }
      text::append_utf8(bytes, static_cast<char32_t>(code));
    } else {
      constexpr std::string_view kFrom = "\"\\/bfnrt";
      constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
      bytes += kTo[kFrom.find(c)];
    }
    emit(at, end, std::string_view(bytes), false);
    at = end;
  }
}

std::string decode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for_each_sequence(raw, [&](std::size_t, std::size_t, std::string_view bytes, bool) { out += bytes; });
  return out;
}

// Turns findings in the decoded text of `raw` into ranges of `raw` that cover whole
// escape sequences.
void to_raw_offsets(std::string_view raw, std::vector<Finding>& findings) {
  std::size_t next = 0;  // 2 * finding index, + 1 for its end
  std::size_t decoded = 0;
  for_each_sequence(raw, [&](std::size_t raw_begin, std::size_t raw_end, std::string_view bytes, bool plain) {
    const std::size_t decoded_end = decoded + bytes.size();
    while (next < 2 * findings.size()) {
      Finding& finding = findings[next / 2];
      const bool begin = next % 2 == 0;
      std::size_t& offset = begin ? finding.begin : finding.end;
      if (begin ? offset >= decoded_end : offset > decoded_end) break;
      offset = plain ? raw_begin + (offset - decoded) : (begin ? raw_begin : raw_end);
      ++next;
    }
    decoded = decoded_end;
  });
}

bool holds_container(std::string_view contents) {
  const std::size_t first = contents.find_first_not_of(text::kAsciiBlanks);
  return first != std::string_view::npos && (contents[first] == '{' || contents[first] == '[');
}

// Sorts the findings and joins overlapping ones into one that covers both (the rule
// of the leftmost, then longest): nothing found by either scan stays uncovered.
void join_overlaps(std::vector<Finding>& findings) {
  std::sort(findings.begin(), findings.end(), leftmost_longest_first);
  std::size_t kept = 0;
  for (const Finding& finding : findings) {
    if (kept > 0 && finding.begin < findings[kept - 1].end) {
      findings[kept - 1].end = std::max(findings[kept - 1].end, finding.end);
    } else {
      findings[kept++] = finding;
    }
  }
  findings.resize(kept);
}

// Widens [begin, end) (offsets into the string contents `raw`) to whole escape sequences.
void widen_to_sequences(std::string_view raw, std::size_t& begin, std::size_t& end) {
  for_each_sequence(raw, [&](std::size_t raw_begin, std::size_t raw_end, std::string_view, bool plain) {
    if (plain) return;
    if (raw_begin < begin && begin < raw_end) begin = raw_begin;
    if (raw_begin < end && end < raw_end) end = raw_end;
  });
}

bool find_in_json(const Scanner& scanner, std::string_view json, int embedding, std::vector<Finding>& out);

// The secrets of one string of `json`, as ranges of `json`: those of its decoded text,
// joined, when the text holds JSON, with those inside its strings.
void find_in_string(const Scanner& scanner, std::string_view json, Span string, int embedding,
                    std::vector<Finding>& out) {
  const std::string_view raw = json.substr(string.begin, string.end - string.begin);
  const bool escaped = raw.find('\\') != std::string_view::npos;
  std::string storage;
  std::string_view text = raw;
  if (escaped) text = storage = decode(raw);
  std::vector<Finding> found = scanner.scan(text);
  if (embedding < kMaxEmbedding && holds_container(text) && find_in_json(scanner, text, embedding + 1, found)) {
    join_overlaps(found);
  }
  if (found.empty()) return;
  if (escaped) to_raw_offsets(raw, found);
  for (const Finding& finding : found) {
    out.push_back({string.begin + finding.begin, string.begin + finding.end, finding.rule});
  }
}

// Which strings a scan of the whole text must be followed by a scan of their own: those
// with escapes (their decoded text differs), and those a raw match of the whole text
// touches (a rule's checks may judge a string alone differently, e.g. at its start).
// Any other string holds no match when the rules are context free.
std::vector<bool> needing_own_scan(const Scanner& scanner, std::string_view json, const std::vector<Span>& strings,
                                   const std::vector<Finding>& matches) {
  std::vector<bool> needed(strings.size(), !scanner.context_free());
  if (!scanner.context_free()) return needed;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    needed[i] = json.substr(strings[i].begin, strings[i].end - strings[i].begin).find('\\') != std::string_view::npos;
  }
  for (const Finding& match : matches) {
    auto string = std::upper_bound(strings.begin(), strings.end(), match.begin,
                                   [](std::size_t at, const Span& s) { return at < s.begin; });
    if (string != strings.begin() && (string - 1)->end > match.begin) --string;
    for (; string != strings.end() && string->begin < match.end; ++string) needed[string - strings.begin()] = true;
  }
  return needed;
}

// Appends the secrets of JSON text to `out`, or nothing when it is not valid JSON. The
// text is scanned as it is (rules that span a member name and its value, like
// `"aws_secret_access_key": "…"`, match there; a secret that lies inside one string
// counts, widened to whole escape sequences) and strings are scanned decoded.
bool find_in_json(const Scanner& scanner, std::string_view json, int embedding, std::vector<Finding>& out) {
  Walker walker(json);
  if (!walker.walk()) return false;
  const std::vector<Span>& strings = walker.strings();
  std::vector<Finding> found;
  std::vector<Finding> matches;
  for (Finding finding : scanner.scan(json, &matches)) {
    const auto after = std::upper_bound(strings.begin(), strings.end(), finding.begin,
                                        [](std::size_t at, const Span& string) { return at < string.begin; });
    if (after == strings.begin()) continue;
    const Span& string = *(after - 1);
    if (finding.end > string.end) continue;
    std::size_t begin = finding.begin - string.begin;
    std::size_t end = finding.end - string.begin;
    widen_to_sequences(json.substr(string.begin, string.end - string.begin), begin, end);
    found.push_back({string.begin + begin, string.begin + end, finding.rule});
  }
  const std::vector<bool> needed = needing_own_scan(scanner, json, strings, matches);
  for (std::size_t i = 0; i < strings.size(); ++i) {
    if (needed[i]) find_in_string(scanner, json, strings[i], embedding, found);
  }
  join_overlaps(found);
  out.insert(out.end(), found.begin(), found.end());
  return true;
}

}  // namespace

std::optional<std::vector<Finding>> scan_json(const Scanner& scanner, std::string_view json) {
  std::vector<Finding> findings;
  if (!find_in_json(scanner, json, 0, findings)) return std::nullopt;
  return findings;
}

}  // namespace quorvane::guard

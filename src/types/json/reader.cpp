/*
 * Turns JSON bytes into strings, member names and numbers, and turns failures into positioned
 * messages. The token functions share one cursor, index_, and expect the caller to have consumed
 * the opening quote, minus sign or first literal letter. On failure they go through fail or its
 * variants into record, which keeps the first error and the path of that moment. Line and column
 * are worked out only in take_error, so the cursor must stand on the right byte when an error is
 * raised.
 */
#include "types/json/reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "text/utf8.hpp"

namespace quorvane::json::detail {
namespace {

using text::append_utf8;

// Indexed by the numeric value of Code, so the order and number of entries must match that enum
// exactly.
constexpr std::array<std::string_view, 20> kCodeText{
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};

// Relies on the four end-of-input codes being the first enumerators of Code.
bool is_eof_code(Code code) { return code <= Code::EofWhileParsingValue; }
// Takes an int so that the -1 which peek returns at the end of the text simply counts as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_space(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Whether any of the 8 bytes is a quote, a backslash, a control byte or non-ASCII.
bool has_special(std::uint64_t v) {
  // Tests eight bytes at once. XOR with a repeated character turns matching bytes into zero, and
  // subtracting one from a zero byte sets its high bit, which the masks isolate. A borrow may also
  // mark the byte above a real match, but it cannot arise without one, so the yes-or-no answer is
  // exact even though the marked position is not.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const std::uint64_t below_space = (v - kOnes * 0x20) & ~v & kHigh;
  return ((v & kHigh) | below_space | has_zero(v ^ (kOnes * '"')) | has_zero(v ^ (kOnes * '\\'))) != 0;
}

// Index of the first byte at or after i that is a quote, backslash, control or
// non-ASCII byte (n when none).
std::size_t scan_plain(const char* s, std::size_t i, std::size_t n) {
  // Only whole blocks inside the text are loaded, so nothing past n is read. memcpy allows the
  // load at an unaligned address.
  while (i + 8 <= n) {
    std::uint64_t v;
    std::memcpy(&v, s + i, 8);
    if (has_special(v)) break;
    i += 8;
  }
  // Finds the exact byte within the block that stopped the loop above, and also covers a tail
  // shorter than eight bytes.
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++i;
  }
  return i;
}


int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal exponent of the first significant digit plus one (1.5 -> 1, 0.01 -> -1)
// of a syntactically valid unsigned JSON number that is not zero.
long long decimal_magnitude(std::string_view number) {
  const std::size_t e = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t i = e + 1;
    const bool negative = number[i] == '-';
    if (number[i] == '+' || number[i] == '-') ++i;
    // Stopping once the exponent reaches 1'000'000'000 keeps a very long digit string from
    // overflowing the integer, and the sign of the result is still right.
    for (; i < number.size() && exponent < 1'000'000'000; ++i) exponent = exponent * 10 + (number[i] - '0');
    if (negative) exponent = -exponent;
  }
  const std::size_t dot = mantissa.find('.');
  const std::string_view integer = mantissa.substr(0, dot);
  const std::size_t first = integer.find_first_not_of('0');
  // Leading zeros do not count: 120e3 has three integer digits and gives 3 + 3 = 6.
  if (first != std::string_view::npos) return static_cast<long long>(integer.size() - first) + exponent;
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
  const std::size_t nonzero = fraction.find_first_not_of('0');
  // Each zero after the point lowers the result by one: 0.001e2 gives 2 - 2 = 0.
  return exponent - static_cast<long long>(nonzero);
}

}  // namespace

// --- bytes and errors -----------------------------------------------------

int Reader::peek_nonspace() {
  while (index_ < text_.size() && is_space(static_cast<unsigned char>(text_[index_]))) ++index_;
  return peek();
}

// Returns false in every case, so callers can fail and return in one statement. The path is
// rendered here because the segments may be popped before the error is taken.
bool Reader::record(JsonError::Category category, std::string message, std::size_t where,
                    bool positioned) {
  if (failed_) return false;
  failed_ = true;
  positioned_ = positioned;
  where_ = where;
  error_.category = category;
  error_.message = std::move(message);
  error_.path = path_text();
  return false;
}

bool Reader::fail(Code code) {
  const auto category = is_eof_code(code) ? JsonError::Category::Eof : JsonError::Category::Syntax;
  return record(category, std::string(kCodeText[static_cast<std::size_t>(code)]), index_, true);
}

// Counts the next, unread byte as the error position. With "1 x" the cursor is at 2 when the x is
// found, so the column is 3; at the end of the text the position is held at its size.
bool Reader::fail_peek(Code code) {
  const auto category = is_eof_code(code) ? JsonError::Category::Eof : JsonError::Category::Syntax;
  return record(category, std::string(kCodeText[static_cast<std::size_t>(code)]),
                std::min(index_ + 1, text_.size()), true);
}

bool Reader::fail_data(std::string message) {
  return record(JsonError::Category::Data, std::move(message), index_, true);
}

// The 0 is only a placeholder; until fix_position runs, take_error uses the current cursor
// instead.
bool Reader::fail_data_unpositioned(std::string message) {
  return record(JsonError::Category::Data, std::move(message), 0, false);
}

// Does nothing once a position is set, so when records nest, the first one to call this decides
// it.
void Reader::fix_position() {
  if (failed_ && !positioned_) {
    positioned_ = true;
    where_ = index_;
  }
}

JsonError Reader::take_error() const {
  JsonError error = error_;
  const std::size_t where = std::min(positioned_ ? where_ : index_, text_.size());
  const std::string_view before = text_.substr(0, where);
  error.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_newline = before.rfind('\n');
  error.column = last_newline == std::string_view::npos ? where : where - last_newline - 1;
  return error;
}

std::string Reader::path_text() const {
  const bool only_unknown = std::all_of(path_.begin(), path_.end(), [](const Segment& s) {
    return s.kind == Segment::Kind::Unknown;
  });
  // Also covers an empty path, since all_of is true for an empty range.
  if (only_unknown) return {};
  std::string out;
  bool first = true;
  for (const auto& segment : path_) {
    switch (segment.kind) {
      case Segment::Kind::Index:
        out += concat({"[", std::to_string(segment.index), "]"});
        break;
      case Segment::Kind::Key:
        if (!first) out.push_back('.');
        out += segment.key;
        break;
      case Segment::Kind::Unknown:
        if (!first) out.push_back('.');
        out.push_back('?');
        break;
    }
    first = false;
  }
  return out;
}

// Must be called with the cursor on the first byte of the value, after any whitespace. A malformed
// scalar reports its own syntax error instead of the type error, because reading it fails first.
bool Reader::invalid_type(std::string_view expected) {
  std::string found;
  const int c = peek();
  if (c == 'n' || c == 't' || c == 'f') {
    eat();
    if (!parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse")) return false;
    found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
  } else if (c == '-' || is_digit(c)) {
    if (c == '-') eat();
    Number number;
    if (!parse_number(number, c == '-')) return false;
    found = describe_number(number);
  } else if (c == '"') {
    eat();
    std::string text;
    if (!parse_string(text)) return false;
    found = describe_string(text);
  } else if (c == '[') {
    found = "sequence";
  } else if (c == '{') {
    found = "map";
  } else {
    return fail_peek(Code::ExpectedSomeValue);
  }
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expected;
  return fail_data(std::move(message));
}

bool Reader::enter() {
  // The counter starts at kMaxDepth and fails on reaching zero, so 127 levels can be open and the
  // 128th is refused. Each successful call needs a matching leave.
  if (--remaining_depth_ == 0) return fail_peek(Code::RecursionLimitExceeded);
  return true;
}

// --- tokens ---------------------------------------------------------------

bool Reader::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (index_ >= text_.size()) return fail(Code::EofWhileParsingValue);
    // The byte is consumed before it is compared, so the error points at the mismatching byte
    // itself.
    if (text_[index_++] != expected) return fail(Code::ExpectedSomeIdent);
  }
  return true;
}

bool Reader::decode_hex(std::uint16_t& out) {
  // The cursor moves to the end of the text so that the error is reported there.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return fail(Code::EofWhileParsingString);
  }
  int value = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(text_[index_ + static_cast<std::size_t>(k)]);
    valid = valid && digit >= 0;
    value = value * 16 + (digit < 0 ? 0 : digit);
  }
  // All four characters are consumed before validity is checked, so a bad digit is reported at the
  // position of the fourth character.
  index_ += 4;
  if (!valid) return fail(Code::InvalidEscape);
  out = static_cast<std::uint16_t>(value);
  return true;
}

// Expects the backslash to be consumed already, and appends the decoded character to out as UTF-8.
bool Reader::parse_escape(std::string& out) {
  if (index_ >= text_.size()) return fail(Code::EofWhileParsingString);
  const char c = text_[index_++];
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail(Code::InvalidEscape);
  }
  std::uint16_t first = 0;
  if (!decode_hex(first)) return false;
  // A trailing surrogate may not come first; after this check only a leading one still needs a
  // partner.
  if (first >= 0xDC00 && first <= 0xDFFF) return fail(Code::LoneLeadingSurrogateInHexEscape);
  if (first < 0xD800 || first > 0xDBFF) {
    append_utf8(out, first);
    return true;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (const char expected : {'\\', 'u'}) {
    if (index_ >= text_.size()) return fail(Code::EofWhileParsingString);
    ++index_;  // the offending byte is consumed before the error is reported
    if (text_[index_ - 1] != expected) return fail(Code::UnexpectedEndOfHexEscape);
  }
  std::uint16_t second = 0;
  if (!decode_hex(second)) return false;
  if (second < 0xDC00 || second > 0xDFFF) return fail(Code::LoneLeadingSurrogateInHexEscape);
  // Each surrogate carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600.
  append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(first) - 0xD800) << 10) + (second - 0xDC00));
  return true;
}

bool Reader::parse_string(std::string& out) {
  const char* s = text_.data();
  const std::size_t n = text_.size();
  std::size_t i = index_;
  // Start of the bytes not yet copied to out. Plain stretches are appended in one go when a quote
  // or backslash is reached.
  std::size_t run = i;
  bool bad_utf8 = false;  // reported at the closing quote, after any syntax error
  for (;;) {
    i = scan_plain(s, i, n);
    if (i == n) {
      index_ = n;
      return fail(Code::EofWhileParsingString);
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The decoding call must stay to the left of the ||, because it also advances i; once bad_utf8
    // was set, short-circuiting would skip it and the loop would never move on.
    if (c >= 0x80) {
      // An ill-formed sequence is skipped whole: its bytes are none of '"', '\\' or controls.
      bad_utf8 = text::next_code_point(text_, i) < 0 || bad_utf8;
      continue;
    }
    if (c == '"') {
      out.append(s + run, i - run);
      index_ = i + 1;
      return bad_utf8 ? fail(Code::InvalidUnicodeCodePoint) : true;
    }
    if (c == '\\') {
      out.append(s + run, i - run);
      index_ = i + 1;
      if (!parse_escape(out)) return false;
      // The escape has moved index_, so scanning and the next uncopied stretch both restart behind
      // it.
      i = run = index_;
      continue;
    }
    index_ = i + 1;
    return fail(Code::ControlCharacterWhileParsingString);
  }
}

// The returned view points into the input or into storage, so in the second case it holds only
// until storage changes.
bool Reader::parse_key(std::string_view& key, std::string& storage) {
  const std::size_t start = index_;
  const std::size_t i = scan_plain(text_.data(), start, text_.size());
  if (i < text_.size() && text_[i] == '"') {
    key = text_.substr(start, i - start);
    index_ = i + 1;
    return true;
  }
  // Any stop other than a closing quote, non-ASCII bytes included, leads here. The cursor has not
  // moved, so the name is read again from its start with full checks.
  storage.clear();
  if (!parse_string(storage)) return false;
  key = storage;
  return true;
}

bool Reader::scan_number(Code at_end, std::size_t& int_end, bool& is_float) {
  const std::size_t n = text_.size();
  if (index_ >= n) return fail(at_end);
  const char first = text_[index_++];
  if (first == '0') {
    // A leading zero must stand alone: "01" fails at the 1.
    if (is_digit(peek())) return fail_peek(Code::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) ++index_;
  } else {
    return fail(Code::InvalidNumber);
  }
  int_end = index_;
  is_float = false;
  if (peek() == '.') {
    is_float = true;
    ++index_;
    const std::size_t digits = index_;
    while (is_digit(peek())) ++index_;
    // At least one digit must follow the point: "1.x" is an invalid number, while "1." at the end
    // of the text gives at_end.
    if (index_ == digits) return fail_peek(index_ < n ? Code::InvalidNumber : at_end);
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++index_;
    if (peek() == '+' || peek() == '-') ++index_;
    if (index_ >= n) return fail(at_end);
    if (!is_digit(static_cast<unsigned char>(text_[index_++]))) return fail(Code::InvalidNumber);
    while (is_digit(peek())) ++index_;
  }
  return true;
}

bool Reader::parse_number(Number& out, bool negative) {
  const char* s = text_.data();
  const std::size_t start = index_;
  std::size_t int_end = 0;
  bool is_float = false;
  if (!scan_number(Code::EofWhileParsingValue, int_end, is_float)) return false;
  if (!is_float) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s + start, s + int_end, value);
    // An integer too large for 64 unsigned bits fails this test and falls through to be read as a
    // double.
    if (ec == std::errc{} && end == s + int_end) {
      if (!negative) {
        out.kind = Number::Kind::U64;
        out.u = value;
      } else if (value != 0 && value <= (std::uint64_t{1} << 63)) {
        out.kind = Number::Kind::I64;
        // Negation is done in unsigned arithmetic, where it wraps without overflow: 5 becomes 2^64
        // - 5, which converts to -5, and 2^63 gives the smallest int64_t.
        out.i = static_cast<std::int64_t>(0 - value);
      } else {  // -0 and integers below the 64-bit range are floats
        out.kind = Number::Kind::F64;
        out.d = -static_cast<double>(value);
      }
      return true;
    }
  }
  double value = 0;
  // Steps back over the minus sign, which must therefore stand directly before the cursor's
  // starting position.
  const char* begin = negative ? s + start - 1 : s + start;
  auto [end, ec] = std::from_chars(begin, s + index_, value);
  // from_chars reports overflow and underflow with the same code and leaves value unchanged, so
  // the magnitude tells them apart: 1e400 gives 401 and fails, 1e-400 gives -399 and becomes zero.
  if (ec == std::errc::result_out_of_range) {
    // Too large is an error; too small reads as zero.
    if (decimal_magnitude(std::string_view(s + start, index_ - start)) > 0) {
      return fail(Code::NumberOutOfRange);
    }
    value = negative ? -0.0 : 0.0;
  }
  out.kind = Number::Kind::F64;
  out.d = value;
  return true;
}

}  // namespace quorvane::json::detail

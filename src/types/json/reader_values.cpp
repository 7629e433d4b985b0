// Whole values: skipping (syntax checks only) and reading into a Value, plus
// the list and object punctuation shared with the typed decoders.

#include <cstring>

#include "text/utf8.hpp"
#include "types/json/reader.hpp"

namespace quorvane::json::detail {
namespace {

// Takes an int so that the -1 that peek_nonspace gives at the end of input can be passed in and
// simply counts as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

// --- skipping ---------------------------------------------------------------

bool Reader::skip_escape() {
  // Entered with index_ just past the backslash. The end check must come before the read below,
  // since a text may stop right after a backslash.
  if (index_ >= text_.size()) return fail(Code::EofWhileParsingString);
  switch (text_[index_++]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return true;
    case 'u': {
      // The decoded unit is thrown away, so skipping does not check here whether surrogates come
      // in pairs.
      std::uint16_t unused = 0;
      return decode_hex(unused);
    }
    default:
      return fail(Code::InvalidEscape);
  }
}

// A skipped string is checked for escapes and control bytes, and for UTF-8 when the
// value is kept (reported at the closing quote, as parse_string does).
bool Reader::skip_string(bool check_utf8) {
  const std::size_t start = index_;
  const char* s = text_.data();
  const std::size_t n = text_.size();
  std::size_t quote = 0;  // next quote at or after index_, found once per run of escapes
  for (;;) {
    if (quote < index_ || quote == 0) {
      const void* hit = std::memchr(s + index_, '"', n - index_);
      quote = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s) : n;
    }
    std::size_t j = index_;
    while (j < quote && s[j] != '\\' && static_cast<unsigned char>(s[j]) >= 0x20) ++j;
    if (j >= n) {
      index_ = n;
      return fail(Code::EofWhileParsingString);
    }
    index_ = j + 1;
    if (s[j] == '"') {
      return !check_utf8 || text::is_valid_utf8(text_.substr(start, j - start)) ||
             fail(Code::InvalidUnicodeCodePoint);
    }
    if (s[j] != '\\') return fail(Code::ControlCharacterWhileParsingString);
    if (!skip_escape()) return false;
  }
}

// Expects any minus sign to be consumed already. The two results of scan_number are needed for its
// signature and dropped.
bool Reader::skip_number() {
  std::size_t int_end = 0;
  bool is_float = false;
  return scan_number(Code::InvalidNumber, int_end, is_float);
}

// Iterative, with the open brackets on a heap stack: skipped values have no depth bound.
bool Reader::skip_value(bool check_utf8) {
  std::string frames;
  for (;;) {
    const int c = peek_nonspace();
    bool opened = false;
    switch (c) {
      case -1: return fail_peek(Code::EofWhileParsingValue);
      case 'n': eat(); if (!parse_ident("ull")) return false; break;
      case 't': eat(); if (!parse_ident("rue")) return false; break;
      case 'f': eat(); if (!parse_ident("alse")) return false; break;
      case '-': eat(); if (!skip_number()) return false; break;
      case '"': eat(); if (!skip_string(check_utf8)) return false; break;
      case '[': case '{':
        eat();
        frames.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (!is_digit(c)) return fail_peek(Code::ExpectedSomeValue);
        if (!skip_number()) return false;
    }
    if (frames.empty()) return true;
    bool accept_comma = !opened;
    // Close finished containers; stop at the next element or member.
    for (;;) {
      const int next = peek_nonspace();
      const char frame = frames.back();
      if (next == ',' && accept_comma) {
        eat();
        break;
      }
      if ((next == ']' && frame == '[') || (next == '}' && frame == '{')) {
        eat();
        frames.pop_back();
        if (frames.empty()) return true;
        accept_comma = true;
        continue;
      }
      if (next < 0) {
        return fail_peek(frame == '[' ? Code::EofWhileParsingList : Code::EofWhileParsingObject);
      }
      if (accept_comma) {
        return fail_peek(frame == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd);
      }
      break;
    }
    if (frames.back() == '{') {
      const int quote = peek_nonspace();
      if (quote < 0) return fail_peek(Code::EofWhileParsingObject);
      if (quote != '"') return fail_peek(Code::KeyMustBeAString);
      eat();
      if (!skip_string(check_utf8)) return false;
      const int colon = peek_nonspace();
      if (colon < 0) return fail_peek(Code::EofWhileParsingObject);
      if (colon != ':') return fail_peek(Code::ExpectedColon);
      eat();
    }
  }
}

// --- punctuation --------------------------------------------------------------

bool Reader::next_element(bool first, bool& more) {
  // Leaves the reader at the element's first byte, or at the ']' with more false; end_seq consumes
  // that bracket. The result must be checked before more, which is also true on some failures.
  const int c = peek_nonspace();
  if (c < 0) return fail_peek(Code::EofWhileParsingList);
  more = c != ']';
  if (!more || first) return true;
  if (c != ',') return fail_peek(Code::ExpectedListCommaOrEnd);
  eat();
  const int next = peek_nonspace();
  if (next == ']') return fail_peek(Code::TrailingComma);
  if (next < 0) return fail_peek(Code::EofWhileParsingValue);
  return true;
}

bool Reader::next_key(bool first, bool& more, std::string_view& key, std::string& storage) {
  // The placeholder path entry is balanced by a pop on both ways out. Callers push the real name
  // once the key is known.
  push_unknown();  // an error here has no member name yet
  int c = peek_nonspace();
  bool ok = true;
  more = false;
  if (c == '}') {
    pop();
    return true;
  }
  // A comma before the first key is not eaten, so {,"a":1} ends up as KeyMustBeAString below.
  if (c == ',' && !first) {
    eat();
    c = peek_nonspace();
  } else if (c < 0) {
    ok = fail_peek(Code::EofWhileParsingObject);
  } else if (!first) {
    ok = fail_peek(Code::ExpectedObjectCommaOrEnd);
  }
  if (ok) {
    if (c == '"') {
      eat();
      // The key may view storage, so it holds only until the caller changes or reuses that string.
      ok = parse_key(key, storage);
      more = ok;
    } else if (c == '}') {
      ok = fail_peek(Code::TrailingComma);
    } else if (c < 0) {
      ok = fail_peek(Code::EofWhileParsingValue);
    } else {
      ok = fail_peek(Code::KeyMustBeAString);
    }
  }
  pop();
  return ok;
}

bool Reader::parse_colon() {
  const int c = peek_nonspace();
  if (c == ':') {
    eat();
    return true;
  }
  return fail_peek(c < 0 ? Code::EofWhileParsingObject : Code::ExpectedColon);
}

// Runs also after a failed visitor (for the bytes it consumes); the first error wins.
bool Reader::end_seq(bool visitor_ok) {
  const int c = peek_nonspace();
  if (c == ']') {
    eat();
    return visitor_ok;
  }
  if (c == ',') {
    eat();
    // A visitor may stop before the list ends. With [1,2] read for one element, the comma is
    // followed by 2 and gives TrailingCharacters; [1,] gives TrailingComma.
    return fail_peek(peek_nonspace() == ']' ? Code::TrailingComma : Code::TrailingCharacters);
  }
  return fail_peek(c < 0 ? Code::EofWhileParsingList : Code::TrailingCharacters);
}

bool Reader::end_map(bool visitor_ok) {
  const int c = peek_nonspace();
  if (c == '}') {
    eat();
    return visitor_ok;
  }
  if (c == ',') return fail_peek(Code::TrailingComma);
  return fail_peek(c < 0 ? Code::EofWhileParsingObject : Code::TrailingCharacters);
}

// --- reading into a Value ------------------------------------------------------

bool Reader::parse_value(Value* out) {
  const int c = peek_nonspace();
  switch (c) {
    case -1: return fail_peek(Code::EofWhileParsingValue);
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      if (out) *out = nullptr;
      return true;
    case 't':
    case 'f':
      eat();
      if (!parse_ident(c == 't' ? "rue" : "alse")) return false;
      if (out) *out = c == 't';
      return true;
    case '"': {
      eat();
      // Same checks as parse_string; a string without escapes or non-ASCII bytes
      // is only viewed, so checking a long one (an image data URL) copies nothing.
      std::string_view text;
      std::string storage;
      if (!parse_key(text, storage)) return false;
      // Equal data pointers mean the text was decoded into storage, which can be moved out.
      // Otherwise text views the input and has to be copied.
      if (out) *out = text.data() == storage.data() ? std::move(storage) : std::string(text);
      return true;
    }
    case '[':
    case '{': {
      if (!enter()) return false;
      eat();
      const bool ok = c == '[' ? parse_array(out) : parse_object(out);
      // Runs on success and failure alike, so that each successful enter is undone. The closing
      // bracket is left for end_seq or end_map.
      leave();
      return c == '[' ? end_seq(ok) : end_map(ok);
    }
    default: break;
  }
  if (c != '-' && !is_digit(c)) return fail_peek(Code::ExpectedSomeValue);
  // The sign is consumed first and passed as a flag, so parse_number starts at the digits.
  if (c == '-') eat();
  Number number;
  if (!parse_number(number, c == '-')) return false;
  if (out) {
    switch (number.kind) {
      case Number::Kind::U64: *out = number.u; break;
      case Number::Kind::I64: *out = number.i; break;
      case Number::Kind::F64: *out = number.d; break;
    }
  }
  return true;
}

bool Reader::parse_array(Value* out) {
  Array items;
  bool more = false;
  for (std::size_t i = 0;; ++i) {
    if (!next_element(i == 0, more)) return false;
    if (!more) break;
    // The index is on the path only while the element is read, so punctuation errors from
    // next_element belong to the list itself.
    push_index(i);
    Value item;
    const bool ok = parse_value(out ? &item : nullptr);
    pop();
    if (!ok) return false;
    if (out) items.push_back(std::move(item));
  }
  if (out) *out = std::move(items);
  return true;
}

bool Reader::parse_object(Value* out) {
  Object members;
  std::string storage;
  bool more = false;
  for (bool first = true;; first = false) {
    std::string_view key;
    if (!next_key(first, more, key, storage)) return false;
    if (!more) break;
    // key views the input or storage, neither of which changes while the value below is read
    if (!parse_colon()) return false;
    // Pushed after the colon, so a missing colon is reported without this member's name.
    push_key(key);
    Value member;
    const bool ok = parse_value(out ? &member : nullptr);
    pop();
    if (!ok) return false;
    if (out) members.insert_or_assign(std::string(key), std::move(member));  // the last repeat wins
  }
  // Assigned only after the whole object was read; on failure out keeps its earlier content.
  if (out) *out = std::move(members);
  return true;
}

}  // namespace quorvane::json::detail

#pragma once
// Pull tokenizer over JSON bytes. It keeps the byte offset of the reading
// position only; line and column are computed from it when an error is
// reported (column = that of the last byte read, counted from 1, in bytes).
// It also keeps the path of the element being read, so that an error can name
// where it arose ("messages[0].role").
//
// Every reading function returns false after recording an error; the first
// recorded error wins. Errors raised by record decoding ("missing field …")
// may be created without a position and are positioned by the enclosing
// record once it has finished reading (fix_position).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "error/json_error.hpp"
#include "types/json/value.hpp"

namespace quorvane::json::detail {

inline constexpr int kMaxDepth = 128;  // nesting at which reading stops

enum class Code : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

// A number as read: non-negative integers that fit are U64, negative ones that
// fit are I64, everything else (fraction, exponent, too large, -0) is F64.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

// Joins texts with one allocation (and without the temporaries of operator+).
std::string concat(std::initializer_list<std::string_view> parts);

// "integer `5`", "integer `-1`", "floating point `1.5`".
std::string describe_number(const Number& number);
// `string "a\nb"`: the text quoted with escapes for quote, backslash and controls.
std::string describe_string(std::string_view text);

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) { path_.reserve(16); }

  // --- bytes -------------------------------------------------------------
  std::size_t index() const { return index_; }
  std::string_view text() const { return text_; }
  // Skips JSON whitespace, then returns the next byte without consuming it (-1 at end).
  int peek_nonspace();
  int peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1; }
  void eat() { ++index_; }
  void seek(std::size_t index) { index_ = index; }

  // --- errors ------------------------------------------------------------
  bool failed() const { return failed_; }
  // Syntax/EOF error at the last byte read / at the next byte.
  bool fail(Code code);
  bool fail_peek(Code code);
  // Data error at the last byte read.
  bool fail_data(std::string message);
  // Data error whose position is given later by the enclosing record.
  bool fail_data_unpositioned(std::string message);
  void fix_position();
  // "invalid type: <found>, expected <expected>": reads the offending scalar
  // (so the position is its last byte) but not an opening bracket.
  bool invalid_type(std::string_view expected);
  JsonError take_error() const;

  // --- path --------------------------------------------------------------
  void push_key(std::string_view key) { path_.push_back({Segment::Kind::Key, key, 0}); }
  void push_index(std::size_t index) { path_.push_back({Segment::Kind::Index, {}, index}); }
  void push_unknown() { path_.push_back({Segment::Kind::Unknown, {}, 0}); }
  void pop() { path_.pop_back(); }

  // --- nesting -----------------------------------------------------------
  // Called before consuming '[' or '{'; fails with the recursion limit.
  bool enter();
  void leave() { ++remaining_depth_; }

  // --- tokens ------------------------------------------------------------
  // The rest of a literal after its first byte was consumed ("ull" for null).
  bool parse_ident(std::string_view rest);
  // A string whose opening quote was consumed, unescaped and UTF-8-checked into out (appended).
  bool parse_string(std::string& out);
  // A member name whose opening quote was consumed: a view into the input when it
  // holds no escape, otherwise unescaped into storage.
  bool parse_key(std::string_view& key, std::string& storage);
  // A number; the leading '-' (if any) was consumed.
  bool parse_number(Number& out, bool negative);

  // Skips one value with syntax checks only (no depth bound, no range check; UTF-8 of
  // its strings only when check_utf8, for a value that is kept as it is).
  bool skip_value(bool check_utf8 = false);
  // Reads one value into out (or only checks it when out is null), with full checks.
  bool parse_value(Value* out);

  // Array / object punctuation, as the typed decoders need it.
  // Before each element: true with `more` set, or false on error.
  bool next_element(bool first, bool& more);
  // Before each member: `more` false at '}', else the name in key (view).
  bool next_key(bool first, bool& more, std::string_view& key, std::string& storage);
  bool parse_colon();
  // After a list / object: consume the closing bracket; on success of the
  // visitor, anything else is an error.
  bool end_seq(bool visitor_ok);
  bool end_map(bool visitor_ok);

 private:
  struct Segment {
    enum class Kind : std::uint8_t { Key, Index, Unknown };
    Kind kind;
    std::string_view key;
    std::size_t index;
  };

  bool record(JsonError::Category category, std::string message, std::size_t where, bool positioned);
  std::string path_text() const;
  bool parse_escape(std::string& out);
  bool decode_hex(std::uint16_t& out);
  bool skip_string(bool check_utf8 = false);
  bool skip_escape();
  // The number grammar after the optional '-': integer part, fraction, exponent.
  // Where the text ends before a due digit the error is `at_end` (reading reports
  // the end of input, skipping an invalid number). Sets where the integer part
  // ends and whether a fraction or an exponent followed.
  bool scan_number(Code at_end, std::size_t& int_end, bool& is_float);
  bool skip_number();
  bool parse_array(Value* out);
  bool parse_object(Value* out);

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = kMaxDepth;
  std::vector<Segment> path_;

  bool failed_ = false;
  bool positioned_ = false;
  std::size_t where_ = 0;  // error position as a byte count (bytes before and including the last read)
  JsonError error_;
};

}  // namespace quorvane::json::detail

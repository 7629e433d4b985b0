#pragma once
// What one cache entry holds: a whole answer's body, or a stream's events as they were
// received (each with its blank-line terminator), and their encoding as a backend value.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::cache {

struct Entry {
  enum class Kind : unsigned char { Whole, Stream };
  Kind kind = Kind::Whole;
  std::string body;                 // Whole: the upstream body, byte for byte
  std::vector<std::string> events;  // Stream: "data: …\n\n" each, in order

  friend bool operator==(const Entry&, const Entry&) = default;
};

std::string encode_entry(const Entry& entry);
// The encoding of a whole answer, without building an Entry first.
std::string encode_whole_entry(std::string_view body);
// Nothing for a value this version did not write (an old format or damaged bytes).
// A whole answer's body is moved out of the value, not copied.
std::optional<Entry> decode_entry(std::string value);

}  // namespace quorvane::cache

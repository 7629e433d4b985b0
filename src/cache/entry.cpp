/*
 * Turns cache entries into backend values and back. A three-byte tag tells a whole body, which
 * follows unchanged, from a stream, whose events follow in order, each behind its length.
 */
#include "cache/entry.hpp"

#include <cstdint>

namespace quorvane::cache {
namespace {

constexpr std::string_view kWholeTag = "QW1";
constexpr std::string_view kStreamTag = "QS1";

// Four bytes, least significant first whatever the machine: 300 is written as 2C 01 00 00.
void append_length(std::string& out, std::size_t size) {
  auto value = static_cast<std::uint32_t>(size);
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<char>(value & 0xFFU));
    value >>= 8U;
  }
}

// Takes the bytes from last to first to undo append_length(), and moves the view on only when all
// four are there.
std::optional<std::size_t> read_length(std::string_view& in) {
  if (in.size() < 4) return std::nullopt;
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8U) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  }
  in.remove_prefix(4);
  return value;
}

}  // namespace

std::string encode_whole_entry(std::string_view body) {
  std::string out;
  out.reserve(kWholeTag.size() + body.size());
  out.append(kWholeTag).append(body);
  return out;
}

std::string encode_entry(const Entry& entry) {
  if (entry.kind == Entry::Kind::Whole) return encode_whole_entry(entry.body);
  std::string out;
  std::size_t size = kStreamTag.size();
  for (const auto& event : entry.events) size += 4 + event.size();
  out.reserve(size);
  out.append(kStreamTag);
  for (const auto& event : entry.events) {
    append_length(out, event.size());
    out.append(event);
  }
  return out;
}

std::optional<Entry> decode_entry(std::string value) {
  Entry entry;
  if (value.starts_with(kWholeTag)) {
    value.erase(0, kWholeTag.size());
    entry.body = std::move(value);
    return entry;
  }
  if (!value.starts_with(kStreamTag)) return std::nullopt;
  entry.kind = Entry::Kind::Stream;
  std::string_view rest(value);
  rest.remove_prefix(kStreamTag.size());
  // The tag alone is a stream without events.
  while (!rest.empty()) {
    auto size = read_length(rest);
    // A length of 10 with 6 bytes left refuses the whole value, including the events already read.
    if (!size || *size > rest.size()) return std::nullopt;
    entry.events.emplace_back(rest.substr(0, *size));
    rest.remove_prefix(*size);
  }
  return entry;
}

}  // namespace quorvane::cache

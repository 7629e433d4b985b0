#pragma once
// Building blocks of the chat record decoders (internal to the types module).
//
// Records are read straight from the tokenizer: an object with members in any
// order (undeclared ones skipped, repeats refused) or an array holding every
// member in declared order. Alternative-sets (MessageContent, ToolChoice) are
// first read whole with full checks, then the alternatives are tried in order
// on the bytes of that element by a second reader that only answers yes or no.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/chat.hpp"
#include "types/chat_codec.hpp"
#include "types/json/reader.hpp"

namespace quorvane::types::codec {

using json::detail::Code;
using json::detail::Reader;

// The tokenizer and the dialect the chat records are read in. Given the body that
// holds the text, records note the text they were read from (SourceText).
class ChatReader : public Reader {
 public:
  ChatReader(std::string_view text, Dialect dialect, std::shared_ptr<const std::string> body = nullptr)
      : Reader(text), dialect_(dialect), body_(std::move(body)) {}
  bool openai() const { return dialect_ == Dialect::OpenAi; }
  // Where a record's undeclared members go: its own list in the OpenAI dialect,
  // nowhere (skipped) otherwise.
  RawMembers* keep(RawMembers& extra) const { return openai() ? &extra : nullptr; }
  bool keeps_source() const { return body_ != nullptr; }
  // The text read from `start` up to the reading position.
  SourceText source_since(std::size_t start) const {
    return {body_, text().substr(start, index() - start)};
  }

 private:
  Dialect dialect_;
  std::shared_ptr<const std::string> body_;
};

// Runs decode() and, when the reader keeps sources, notes the text it read in source.
template <class F>
bool decode_noting_source(ChatReader& r, SourceText& source, F&& decode) {
  if (!r.keeps_source()) return decode();
  r.peek_nonspace();
  const std::size_t start = r.index();
  if (!decode()) return false;
  source = r.source_since(start);
  return true;
}

struct RecordShape {
  std::string_view description;  // "struct ChatMessage"
  std::span<const std::string_view> names;
  std::uint32_t required = 0;  // bit i set: names[i] is required
};

std::size_t find_member(const RecordShape& shape, std::string_view key);
bool check_missing(Reader& r, const RecordShape& shape, std::uint32_t seen);
bool fail_short(Reader& r, const RecordShape& shape, std::size_t found);
// Reads one value with syntax checks and keeps its bytes as the member `name`.
bool keep_raw(Reader& r, std::string_view name, RawMembers& extra);

// Reads a record; member(i) reads the value of member i; undeclared members go to
// extra when given, else they are skipped.
template <class F>
bool visit_members(Reader& r, const RecordShape& shape, F& member, RawMembers* extra) {
  std::uint32_t seen = 0;
  std::string storage;
  bool more = false;
  for (bool first = true;; first = false) {
    std::string_view key;
    if (!r.next_key(first, more, key, storage)) return false;
    if (!more) break;
    const std::size_t index = find_member(shape, key);
    if (index < shape.names.size()) {
      const std::uint32_t bit = std::uint32_t{1} << index;
      if (seen & bit) {
        return r.fail_data_unpositioned(json::detail::concat({"duplicate field `", shape.names[index], "`"}));
      }
      seen |= bit;
      if (!r.parse_colon()) return false;
      r.push_key(shape.names[index]);
      const bool ok = member(index);
      r.pop();
      if (!ok) return false;
    } else {
      if (!r.parse_colon()) return false;
      r.push_key(key);
      const bool ok = extra != nullptr ? keep_raw(r, key, *extra) : r.skip_value();
      r.pop();
      if (!ok) return false;
    }
  }
  return check_missing(r, shape, seen);
}

template <class F>
bool visit_positional(Reader& r, const RecordShape& shape, F& member) {
  for (std::size_t i = 0; i < shape.names.size(); ++i) {
    bool more = false;
    if (!r.next_element(i == 0, more)) return false;
    if (!more) return fail_short(r, shape, i);
    r.push_index(i);
    const bool ok = member(i);
    r.pop();
    if (!ok) return false;
  }
  return true;
}

template <class F>
bool decode_record(Reader& r, const RecordShape& shape, F&& member, RawMembers* extra = nullptr) {
  const int c = r.peek_nonspace();
  if (c < 0) return r.fail_peek(Code::EofWhileParsingValue);
  if (c != '[' && c != '{') return r.invalid_type(shape.description);
  if (!r.enter()) return false;
  r.eat();
  const bool ok = c == '[' ? visit_positional(r, shape, member) : visit_members(r, shape, member, extra);
  r.leave();
  const bool ended = c == '[' ? r.end_seq(ok) : r.end_map(ok);
  r.fix_position();
  return ended;
}

template <class R, class T, class F>
bool decode_seq(R& r, std::vector<T>& out, F&& decode_item) {
  const int c = r.peek_nonspace();
  if (c < 0) return r.fail_peek(Code::EofWhileParsingValue);
  if (c != '[') return r.invalid_type("a sequence");
  if (!r.enter()) return false;
  r.eat();
  bool ok = true;
  bool more = false;
  for (std::size_t i = 0; ok; ++i) {
    ok = r.next_element(i == 0, more);
    if (!ok || !more) break;
    r.push_index(i);
    ok = decode_item(r, out.emplace_back());
    r.pop();
  }
  r.leave();
  const bool ended = r.end_seq(ok);
  r.fix_position();
  return ended;
}

// null reads as absent; anything else is read by decode.
template <class R, class T, class F>
bool decode_optional(R& r, std::optional<T>& out, F&& decode) {
  if (r.peek_nonspace() == 'n') {
    r.eat();
    out.reset();
    return r.parse_ident("ull");
  }
  return decode(r, out.emplace());
}

bool decode_string(Reader& r, std::string& out);
bool decode_bool(Reader& r, bool& out);
bool decode_u32(Reader& r, std::uint32_t& out);
bool decode_u64(Reader& r, std::uint64_t& out);
bool decode_f32(Reader& r, float& out);
// other: where a role outside the four is kept (it then reads as System); without
// it such a role is an error.
bool decode_role(Reader& r, MessageRole& out, std::string* other);
bool decode_message(ChatReader& r, ChatMessage& out);
bool decode_tool(ChatReader& r, Tool& out);
// The value of declared request member `index` (kRequestNames order).
bool decode_request_member(ChatReader& r, ChatCompletionRequest& out, std::size_t index);

// Alternative-sets, read whole first (chat_codec_untagged.cpp).
bool decode_content(ChatReader& r, MessageContent& out);
bool decode_tool_choice(Reader& r, ToolChoice& out);

}  // namespace quorvane::types::codec

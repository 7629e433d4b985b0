// The generic entry points declared beside the chat codec: one value in, one value out.

#include "types/chat_codec.hpp"
#include "types/json/reader.hpp"
#include "types/json/writer.hpp"

namespace quorvane::json {

std::expected<Value, JsonError> parse(std::string_view text) {
  detail::Reader reader(text);
  Value value;
  if (!reader.parse_value(&value)) return std::unexpected(reader.take_error());
  if (reader.peek_nonspace() >= 0) {
    reader.fail_peek(detail::Code::TrailingCharacters);
    return std::unexpected(reader.take_error());
  }
  return value;
}

std::string write(const Value& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace quorvane::json

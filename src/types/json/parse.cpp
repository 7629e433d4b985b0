/*
 * Reads one JSON value with a Reader and rejects leftover non-space bytes; either failure is
 * handed back as the reader's recorded error.
 */
#include "types/json/parse.hpp"

#include "types/json/reader.hpp"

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

}  // namespace quorvane::json

// Decoding of the chat records from JSON bytes, member by member.

#include <limits>

#include "types/chat_codec.hpp"
#include "types/chat_codec_detail.hpp"
#include "types/json/float_format.hpp"

namespace quorvane::types {
namespace codec {
namespace {

// Turns JSON bytes into chat records. The entry points at the end build a reader over the body and
// call a record function, which hands decode_record a shape (names and a mask of required members)
// and a callback that picks the decoder by the member's index. Decoders return false once the
// reader holds the error, and the entry point takes it from there. The reader also carries the
// dialect, which selects the looser shapes and decides whether null, absent or unknown values are
// kept.
constexpr std::uint32_t all_of(std::size_t n) { return (std::uint32_t{1} << n) - 1; }

// The position of a name is the index used by decode_request_member's switch and by member_source,
// so a new or moved name must change in all of them together.
constexpr std::array<std::string_view, 9> kRequestNames{
    "model", "messages", "temperature", "top_p", "max_tokens", "stream", "tools", "tool_choice", "stop"};
// Bit i of the mask stands for name i, so 0b11 requires "model" and "messages" and leaves the
// other seven optional.
constexpr RecordShape kRequest{"struct ChatCompletionRequest", kRequestNames, 0b11};

constexpr std::array<std::string_view, 4> kMessageNames{"role", "content", "name", "tool_call_id"};
constexpr RecordShape kMessage{"struct ChatMessage", kMessageNames, 0b11};
constexpr RecordShape kOpenMessage{"struct ChatMessage", kMessageNames, 0b01};  // content optional

constexpr std::array<std::string_view, 2> kToolNames{"type", "function"};
constexpr RecordShape kTool{"struct Tool", kToolNames, all_of(2)};

constexpr std::array<std::string_view, 3> kFunctionNames{"name", "description", "parameters"};
constexpr RecordShape kFunction{"struct ToolFunction", kFunctionNames, all_of(3)};
constexpr RecordShape kOpenFunction{"struct ToolFunction", kFunctionNames, 0b001};  // name only

constexpr std::array<std::string_view, 6> kResponseNames{"id", "object", "created", "model", "choices", "usage"};
constexpr RecordShape kResponse{"struct ChatCompletionResponse", kResponseNames, all_of(6)};

constexpr std::array<std::string_view, 3> kChoiceNames{"index", "message", "finish_reason"};
constexpr RecordShape kChoice{"struct ChatCompletionChoice", kChoiceNames, all_of(3)};

constexpr std::array<std::string_view, 3> kUsageNames{"prompt_tokens", "completion_tokens", "total_tokens"};
constexpr RecordShape kUsage{"struct Usage", kUsageNames, all_of(3)};

// Same order as MessageRole's enumerators: decode_role_name casts the index to the enum, and
// decode_role indexes this list with the enum.
constexpr std::array<std::string_view, 4> kRoleNames{"system", "user", "assistant", "tool"};
constexpr std::string_view kRoleExpected = "`system`, `user`, `assistant`, `tool`";

// Reads a number for an integer target; F64 values are the wrong type.
bool decode_unsigned(Reader& r, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  const int c = r.peek_nonspace();
  if (c < 0) return r.fail_peek(Code::EofWhileParsingValue);
  if (c != '-' && (c < '0' || c > '9')) return r.invalid_type(expected);
  if (c == '-') r.eat();
  json::detail::Number number;
  // The sign has already been eaten, so the parser is told of it separately.
  if (!r.parse_number(number, c == '-')) return false;
  std::string message;
  switch (number.kind) {
    case json::detail::Number::Kind::U64:
      if (number.u <= max) {
        out = number.u;
        return true;
      }
      // Reached when the number is an integer but too large: 4294967296 for a u32 is an "invalid
      // value", while 1.5 is an "invalid type".
      message = "invalid value: ";
      break;
    case json::detail::Number::Kind::I64: message = "invalid value: "; break;
    case json::detail::Number::Kind::F64: message = "invalid type: "; break;
  }
  message += json::detail::describe_number(number);
  message += ", expected ";
  message += expected;
  return r.fail_data(std::move(message));
}

// The identifier of a role given as a string; the string has been opened.
bool decode_role_name(Reader& r, MessageRole& out, std::string* other) {
  std::string name;
  if (!r.parse_string(name)) return false;
  for (std::size_t i = 0; i < kRoleNames.size(); ++i) {
    if (name == kRoleNames[i]) {
      out = static_cast<MessageRole>(i);
      return true;
    }
  }
  // With `other` given, an unknown role is accepted: "developer" yields System here and keeps its
  // own spelling in `other`. Without it the same text is an error listing the four names.
  if (other != nullptr) {
    out = MessageRole::System;
    *other = std::move(name);
    return true;
  }
  return r.fail_data(json::detail::concat({"unknown variant `", name, "`, expected one of ", kRoleExpected}));
}

bool decode_function(ChatReader& r, ToolFunction& out) {
  const bool open = r.openai();
  // A new ToolFunction holds an empty description and null parameters, so both are cleared first;
  // otherwise a function sent without them would look as if it had them.
  if (open) {
    out.description.reset();
    out.parameters.reset();
  }
  return decode_record(
      r, open ? kOpenFunction : kFunction,
      [&](std::size_t i) {
        switch (i) {
          case 0: return decode_string(r, out.name);
          case 1: return open ? decode_optional(r, out.description, decode_string)
                              : decode_string(r, out.description.emplace());
          default: return r.parse_value(&out.parameters.emplace());
        }
      },
      r.keep(out.extra));
}


// "stop" given as one string (OpenAI dialect) travels as a raw member.
bool decode_stop(ChatReader& r, ChatCompletionRequest& out) {
  // The peek leaves the quote unread, so the raw member keeps the value with its quotes, and
  // `out.stop` stays unset. In the strict dialect a string goes on to the list decoder, which
  // refuses it.
  if (r.openai() && r.peek_nonspace() == '"') return keep_raw(r, "stop", out.extra);
  return decode_optional(r, out.stop, [](Reader& rr, std::vector<std::string>& stop) {
    return decode_seq(rr, stop, decode_string);
  });
}

bool decode_request_record(ChatReader& r, ChatCompletionRequest& out) {
  return decode_record(
      r, kRequest,
      [&](std::size_t i) {
        // Messages and tools note their texts one by one (a null list of tools is noted
        // whole); a "stop" string is a raw member.
        const bool noted = i != 1 && (i != 6 || r.peek_nonspace() == 'n') &&
                           !(i == 8 && r.openai() && r.peek_nonspace() == '"');
        // Index 1 is "messages", 6 "tools" and 8 "stop". A value starting with `n` can only be
        // null, which has no elements to carry a text of their own.
        if (!noted) return decode_request_member(r, out, i);
        return decode_noting_source(r, out.member_source[i], [&] { return decode_request_member(r, out, i); });
      },
      r.keep(out.extra));
}

bool decode_usage(Reader& r, Usage& out) {
  return decode_record(r, kUsage, [&](std::size_t i) {
    return decode_u32(r, i == 0 ? out.prompt_tokens : i == 1 ? out.completion_tokens : out.total_tokens);
  });
}

bool decode_choice(ChatReader& r, ChatCompletionChoice& out) {
  return decode_record(r, kChoice, [&](std::size_t i) {
    switch (i) {
      case 0: return decode_u32(r, out.index);
      // decode_response reads in the strict dialect, so this message needs both role and content,
      // and its role must be one of the four.
      case 1: return decode_message(r, out.message);
      default: return decode_string(r, out.finish_reason);
    }
  });
}

bool decode_response_record(ChatReader& r, ChatCompletionResponse& out) {
  return decode_record(r, kResponse, [&](std::size_t i) {
    switch (i) {
      case 0: return decode_string(r, out.id);
      case 1: return decode_string(r, out.object);
      case 2: return decode_u64(r, out.created);
      case 3: return decode_string(r, out.model);
      case 4: return decode_seq(r, out.choices, decode_choice);
      default: return decode_usage(r, out.usage);
    }
  });
}

}  // namespace

bool decode_tool(ChatReader& r, Tool& out) {
  // The noted text spans the whole tool, its function included, because ToolFunction has no source
  // text of its own.
  return decode_noting_source(r, out.source, [&] {
    return decode_record(
        r, kTool,
        [&](std::size_t i) { return i == 0 ? decode_string(r, out.type) : decode_function(r, out.function); },
        r.keep(out.extra));
  });
}

bool decode_request_member(ChatReader& r, ChatCompletionRequest& out, std::size_t index) {
  switch (index) {
    case 0: return decode_string(r, out.model);
    case 1: return decode_seq(r, out.messages, decode_message);
    case 2: return decode_optional(r, out.temperature, decode_f32);
    case 3: return decode_optional(r, out.top_p, decode_f32);
    case 4: return decode_optional(r, out.max_tokens, decode_u32);
    case 5: return decode_optional(r, out.stream, decode_bool);
    case 6:
      return decode_optional(r, out.tools, [](ChatReader& rr, std::vector<Tool>& tools) {
        return decode_seq(rr, tools, decode_tool);
      });
    case 7: return decode_optional(r, out.tool_choice, decode_tool_choice);
    default: return decode_stop(r, out);
  }
}

// Names are compared exactly, case included. An unknown key gives names.size(), which is no valid
// index, so callers must test for it before using the result.
std::size_t find_member(const RecordShape& shape, std::string_view key) {
  for (std::size_t i = 0; i < shape.names.size(); ++i) {
    if (shape.names[i] == key) return i;
  }
  return shape.names.size();
}

bool check_missing(Reader& r, const RecordShape& shape, std::uint32_t seen) {
  // Only the first gap is reported. A strict function with just its name has seen = 0b001 against
  // 0b111, so missing is 0b110 and the error names "description".
  const std::uint32_t missing = shape.required & ~seen;
  if (missing == 0) return true;
  for (std::size_t i = 0; i < shape.names.size(); ++i) {
    if (missing & (std::uint32_t{1} << i)) {
      return r.fail_data_unpositioned(json::detail::concat({"missing field `", shape.names[i], "`"}));
    }
  }
  return true;
}

bool keep_raw(Reader& r, std::string_view name, RawMembers& extra) {
  // Copied before the reader moves on, so the caller's view need only be valid on entry.
  std::string kept_name(name);
  if (r.peek_nonspace() < 0) return r.skip_value();  // reports the end of input
  // Blanks before the value are already passed, while those inside it are kept: `  [1, 2]` is
  // stored as `[1, 2]`.
  const std::size_t start = r.index();
  if (!r.skip_value(true)) return false;  // forwarded as it is: refused unless UTF-8
  extra.push_back({std::move(kept_name), std::string(r.text().substr(start, r.index() - start))});
  return true;
}

bool fail_short(Reader& r, const RecordShape& shape, std::size_t found) {
  const std::size_t n = shape.names.size();
  // One element found for a tool reads "invalid length 1, expected struct Tool with 2 elements".
  return r.fail_data_unpositioned(json::detail::concat({"invalid length ", std::to_string(found), ", expected ",
                                                       shape.description, " with ", std::to_string(n),
                                                       n == 1 ? " element" : " elements"}));
}

bool decode_string(Reader& r, std::string& out) {
  const int c = r.peek_nonspace();
  if (c < 0) return r.fail_peek(Code::EofWhileParsingValue);
  if (c != '"') return r.invalid_type("a string");
  // parse_string begins after the opening quote, so the quote must be taken here.
  r.eat();
  out.clear();
  return r.parse_string(out);
}

bool decode_bool(Reader& r, bool& out) {
  const int c = r.peek_nonspace();
  if (c < 0) return r.fail_peek(Code::EofWhileParsingValue);
  if (c != 't' && c != 'f') return r.invalid_type("a boolean");
  r.eat();
  // The first letter settles the value and the rest is then checked, so on a misspelt word `out`
  // is already set although the result is false.
  out = c == 't';
  return r.parse_ident(out ? "rue" : "alse");
}

bool decode_u32(Reader& r, std::uint32_t& out) {
  // Read into a wider local, so `out` changes only once the value is known to fit.
  std::uint64_t value = 0;
  if (!decode_unsigned(r, std::numeric_limits<std::uint32_t>::max(), "u32", value)) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

bool decode_u64(Reader& r, std::uint64_t& out) {
  return decode_unsigned(r, std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

// Any JSON number is accepted and rounded to 32 bits (through 64 bits, as read).
bool decode_f32(Reader& r, float& out) {
  const int c = r.peek_nonspace();
  if (c < 0) return r.fail_peek(Code::EofWhileParsingValue);
  if (c != '-' && (c < '0' || c > '9')) return r.invalid_type("f32");
  if (c == '-') r.eat();
  json::detail::Number number;
  if (!r.parse_number(number, c == '-')) return false;
  // Unlike in decode_unsigned, no kind is refused: 1, -1 and 0.5 all serve as a float.
  switch (number.kind) {
    case json::detail::Number::Kind::U64: out = static_cast<float>(number.u); break;
    case json::detail::Number::Kind::I64: out = static_cast<float>(number.i); break;
    case json::detail::Number::Kind::F64: out = static_cast<float>(number.d); break;
  }
  return true;
}

// A role is a string naming the variant, or the object form {"user":null}.
bool decode_role(Reader& r, MessageRole& out, std::string* other) {
  const int c = r.peek_nonspace();
  if (c < 0) return r.fail_peek(Code::EofWhileParsingValue);
  if (c == '"') {
    r.eat();
    return decode_role_name(r, out, other);
  }
  if (c != '{') return r.fail_peek(Code::ExpectedSomeValue);
  if (!r.enter()) return false;
  r.eat();
  const int quote = r.peek_nonspace();
  if (quote < 0) return r.fail_peek(Code::EofWhileParsingValue);
  if (quote != '"') return r.invalid_type("variant identifier");
  r.eat();
  // The object form passes no `other`, so {"developer":null} is refused even in the OpenAI
  // dialect, where the plain string "developer" is accepted.
  if (!decode_role_name(r, out, nullptr) || !r.parse_colon()) return false;
  r.push_key(kRoleNames[static_cast<std::size_t>(out)]);
  const int unit = r.peek_nonspace();
  // The outcome is held in a flag instead of returned at once, so that the key pushed above is
  // popped on failure too.
  bool ok = false;
  if (unit < 0) {
    ok = r.fail_peek(Code::EofWhileParsingValue);
  } else if (unit == 'n') {
    r.eat();
    ok = r.parse_ident("ull");
  } else {
    ok = r.invalid_type("unit");
  }
  r.pop();
  if (!ok) return false;
  r.leave();
  // Exactly one member is allowed: after {"user":null a comma is an error just like any other byte
  // but the closing brace.
  const int close = r.peek_nonspace();
  if (close == '}') {
    r.eat();
    return true;
  }
  return r.fail(close < 0 ? Code::EofWhileParsingObject : Code::ExpectedSomeValue);
}

// In the OpenAI dialect "content" may be null or absent (kept as such, with an
// empty text for the stages).
bool decode_content_member(ChatReader& r, ChatMessage& out) {
  if (r.openai() && r.peek_nonspace() == 'n') {
    r.eat();
    out.content_form = ContentForm::Null;
    out.content = std::string();
    return r.parse_ident("ull");
  }
  // Needed because decode_message starts from Absent in the OpenAI dialect; seeing the member at
  // all must overwrite that.
  out.content_form = ContentForm::Given;
  return decode_content(r, out.content);
}

bool decode_message(ChatReader& r, ChatMessage& out) {
  const bool open = r.openai();
  // Presumes the member is missing before any is read; decode_content_member replaces this with
  // Null or Given if "content" turns up.
  if (open) out.content_form = ContentForm::Absent;
  return decode_noting_source(r, out.source, [&] {
    return decode_record(
        r, open ? kOpenMessage : kMessage,
        [&](std::size_t i) {
          switch (i) {
            case 0: return decode_role(r, out.role, open ? &out.role_text : nullptr);
            case 1: return decode_content_member(r, out);
            case 2: return decode_optional(r, out.name, decode_string);
            default: return decode_optional(r, out.tool_call_id, decode_string);
          }
        },
        r.keep(out.extra));
  });
}

}  // namespace codec

std::expected<ChatCompletionRequest, JsonError> decode_request(std::string_view body, Dialect dialect) {
  // The records' source texts are views that need an owner, so the body is copied into a shared
  // string first.
  if (dialect == Dialect::OpenAi) return decode_request(std::make_shared<const std::string>(body));
  codec::ChatReader reader(body, dialect);
  ChatCompletionRequest request;
  if (!codec::decode_request_record(reader, request)) return std::unexpected(reader.take_error());
  return request;
}

std::expected<ChatCompletionRequest, JsonError> decode_request(std::shared_ptr<const std::string> body) {
  // `body` must not be null. The view is taken before the pointer is moved into the reader and
  // stays valid, since moving the pointer leaves the string where it is.
  const std::string_view text = *body;
  codec::ChatReader reader(text, Dialect::OpenAi, std::move(body));
  ChatCompletionRequest request;
  if (!codec::decode_request_record(reader, request)) return std::unexpected(reader.take_error());
  return request;
}

std::expected<ChatCompletionResponse, JsonError> decode_response(std::string_view body) {
  // Answers have no dialect to choose: members the records do not declare are dropped without an
  // error.
  codec::ChatReader reader(body, Dialect::Strict);
  ChatCompletionResponse response;
  if (!codec::decode_response_record(reader, response)) return std::unexpected(reader.take_error());
  return response;
}

}  // namespace quorvane::types

// Alternative-sets (MessageContent, ToolChoice) and the tagged ContentPart.
//
// The element is first read whole with every check a value gets, so that a
// syntax error inside it is reported as such. The alternatives are then tried
// in order on the element's bytes by a second reader; these bytes are known to
// be well-formed, so that reader only answers whether the shape fits. When no
// alternative fits, the alternative-set's own message is the error.

#include "types/chat_codec_detail.hpp"

namespace quorvane::types::codec {
namespace {

constexpr std::array<std::string_view, 2> kImageUrlNames{"url", "detail"};
constexpr RecordShape kImageUrl{"struct ImageUrl", kImageUrlNames, 0b01};
constexpr std::array<std::string_view, 2> kChoiceObjectNames{"type", "function"};
constexpr RecordShape kChoiceObject{"struct ToolChoiceObject", kChoiceObjectNames, 0b11};
constexpr std::array<std::string_view, 1> kChoiceFunctionNames{"name"};
constexpr RecordShape kChoiceFunction{"struct ToolChoiceFunction", kChoiceFunctionNames, 0b1};

// Consumes the closing bracket the last look-ahead stopped at.
bool close(Reader& q, bool fits) {
  if (fits) q.eat();
  return fits;
}

bool fits_string(Reader& q, std::string& out) {
  if (q.peek_nonspace() != '"') return false;
  q.eat();
  out.clear();
  return q.parse_string(out);
}

bool fits_optional_string(Reader& q, std::optional<std::string>& out) {
  if (q.peek_nonspace() == 'n') {
    q.eat();
    out.reset();
    return q.parse_ident("ull");
  }
  return fits_string(q, out.emplace());
}

// A record from a buffered element: an object (members in any order, no
// repeats, undeclared ones skipped) or an array with exactly one element per member.
template <class F>
bool fits_record(Reader& q, const RecordShape& shape, F&& member) {
  const int c = q.peek_nonspace();
  bool more = false;
  if (c == '[') {
    q.eat();
    for (std::size_t i = 0; i < shape.names.size(); ++i) {
      if (!q.next_element(i == 0, more) || !more || !member(i)) return false;
    }
    return close(q, q.next_element(shape.names.empty(), more) && !more);
  }
  if (c != '{') return false;
  q.eat();
  std::uint32_t seen = 0;
  std::string storage;
  for (bool first = true;; first = false) {
    std::string_view key;
    if (!q.next_key(first, more, key, storage)) return false;
    if (!more) break;
    const std::size_t index = find_member(shape, key);
    if (!q.parse_colon()) return false;
    if (index == shape.names.size()) {
      if (!q.skip_value()) return false;
      continue;
    }
    const std::uint32_t bit = std::uint32_t{1} << index;
    if ((seen & bit) || !member(index)) return false;
    seen |= bit;
  }
  return close(q, (shape.required & ~seen) == 0);
}

bool fits_image_url(Reader& q, ImageUrl& out) {
  return fits_record(q, kImageUrl, [&](std::size_t i) {
    return i == 0 ? fits_string(q, out.url) : fits_optional_string(q, out.detail);
  });
}

// The tag of a part: its name, or its position among the variants.
bool fits_tag(Reader& q, int& variant) {
  const int c = q.peek_nonspace();
  if (c == '"') {
    std::string name;
    if (!fits_string(q, name)) return false;
    variant = name == "text" ? 0 : name == "image_url" ? 1 : -1;
    return variant >= 0;
  }
  if (c < '0' || c > '9') return false;
  json::detail::Number number;
  if (!q.parse_number(number, false) || number.kind != json::detail::Number::Kind::U64) return false;
  variant = number.u == 0 ? 0 : number.u == 1 ? 1 : -1;
  return variant >= 0;
}

// The one member of a variant ("text" or "image_url").
bool fits_variant_member(Reader& q, int variant, ContentPart& out) {
  if (variant == 0) return fits_string(q, out.emplace<TextPart>().text);
  return fits_image_url(q, out.emplace<ImagePart>().image_url);
}

// {"type": …} with the tag anywhere among the members: a first pass finds the
// tag, a second reads the variant's member and skips the rest (or keeps it, in the
// OpenAI dialect).
bool fits_tagged_object(ChatReader& q, ContentPart& out) {
  const std::size_t start = q.index();
  std::string storage;
  bool more = false;
  int variant = -1;
  q.eat();
  for (bool first = true;; first = false) {
    std::string_view key;
    if (!q.next_key(first, more, key, storage) || (more && !q.parse_colon())) return false;
    if (!more) break;
    if (key != "type") {
      if (!q.skip_value()) return false;
    } else if (variant >= 0 || !fits_tag(q, variant)) {
      return false;
    }
  }
  if (variant < 0) return false;
  const std::string_view member = variant == 0 ? "text" : "image_url";
  bool found = false;
  RawMembers extra;
  q.seek(start + 1);
  for (bool first = true;; first = false) {
    std::string_view key;
    if (!q.next_key(first, more, key, storage) || (more && !q.parse_colon())) return false;
    if (!more) break;
    if (key != member) {
      const bool kept = q.openai() && key != "type";
      if (!(kept ? keep_raw(q, key, extra) : q.skip_value())) return false;
    } else if (found || !fits_variant_member(q, variant, out)) {
      return false;
    } else {
      found = true;
    }
  }
  if (found && !extra.empty()) std::visit([&](auto& part) { part.extra = std::move(extra); }, out);
  return close(q, found);
}

// ["text", "hello"]: the tag first, then the variant's one member.
bool fits_tagged_array(Reader& q, ContentPart& out) {
  q.eat();
  bool more = false;
  int variant = -1;
  if (!q.next_element(true, more) || !more || !fits_tag(q, variant)) return false;
  if (!q.next_element(false, more) || !more || !fits_variant_member(q, variant, out)) return false;
  return close(q, q.next_element(false, more) && !more);
}

bool fits_part(ChatReader& q, ContentPart& out) {
  const int c = q.peek_nonspace();
  if (c == '{') return fits_tagged_object(q, out);
  if (c == '[') return fits_tagged_array(q, out);
  return false;
}

bool fits_parts(ChatReader& q, std::vector<ContentPart>& out) {
  if (q.peek_nonspace() != '[') return false;
  q.eat();
  bool more = false;
  for (std::size_t i = 0;; ++i) {
    if (!q.next_element(i == 0, more)) return false;
    if (!more) return close(q, true);
    if (!fits_part(q, out.emplace_back())) return false;
  }
}

bool fits_choice_object(Reader& q, ToolChoiceObject& out) {
  return fits_record(q, kChoiceObject, [&](std::size_t i) {
    if (i == 0) return fits_string(q, out.type);
    return fits_record(q, kChoiceFunction, [&](std::size_t) { return fits_string(q, out.function.name); });
  });
}

// Reads the element whole (with full checks) and returns its bytes.
bool buffer_element(Reader& r, std::string_view& bytes) {
  const std::size_t start = r.index();
  if (!r.parse_value(nullptr)) return false;
  bytes = r.text().substr(start, r.index() - start);
  return true;
}

}  // namespace

bool decode_content(ChatReader& r, MessageContent& out) {
  if (r.peek_nonspace() == '"') {  // the text alternative, read in place
    r.eat();
    return r.parse_string(out.emplace<std::string>());
  }
  std::string_view bytes;
  if (!buffer_element(r, bytes)) return false;
  ChatReader q(bytes, r.openai() ? Dialect::OpenAi : Dialect::Strict);
  if (fits_parts(q, out.emplace<std::vector<ContentPart>>())) return true;
  return r.fail_data_unpositioned("data did not match any variant of untagged enum MessageContent");
}

bool decode_tool_choice(Reader& r, ToolChoice& out) {
  if (r.peek_nonspace() == '"') {
    r.eat();
    return r.parse_string(out.emplace<std::string>());
  }
  std::string_view bytes;
  if (!buffer_element(r, bytes)) return false;
  Reader q(bytes);
  if (fits_choice_object(q, out.emplace<ToolChoiceObject>())) return true;
  return r.fail_data_unpositioned("data did not match any variant of untagged enum ToolChoice");
}

}  // namespace quorvane::types::codec

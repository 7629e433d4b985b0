// Which pass-through bodies the guard reads, and how, by their media type.

#include <algorithm>
#include <array>

#include "guard/guard.hpp"
#include "types/unicode.hpp"

namespace quorvane::guard {
namespace {

using types::ascii_iequals;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

constexpr std::array<std::string_view, 5> kTextTypes{
    "application/x-www-form-urlencoded", "application/xml", "application/x-ndjson", "application/jsonl",
    "application/ndjson"};

}  // namespace

BodyKind body_kind(std::optional<std::string_view> content_type, std::optional<std::string_view> content_encoding) {
  if (content_encoding && !trimmed(*content_encoding).empty() &&
      !ascii_iequals(trimmed(*content_encoding), "identity")) {
    return BodyKind::Unscanned;
  }
  if (!content_type) return BodyKind::Unscanned;
  const std::string_view media = trimmed(content_type->substr(0, content_type->find(';')));
  if (ascii_iequals(media, "application/json") || ends_with_ignoring_case(media, "+json")) {
    return BodyKind::Json;
  }
  if (starts_with_ignoring_case(media, "text/") || ends_with_ignoring_case(media, "+xml") ||
      std::ranges::any_of(kTextTypes, [media](std::string_view type) { return ascii_iequals(media, type); })) {
    return BodyKind::Text;
  }
  return BodyKind::Unscanned;
}

}  // namespace quorvane::guard

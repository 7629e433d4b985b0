// Which pass-through bodies the guard reads, and how, by their media type.

#include <algorithm>
#include <array>

#include "guard/guard.hpp"
#include "text/ascii.hpp"

namespace quorvane::guard {
namespace {

using text::iequals;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  // The size test comes first so that a text shorter than the prefix is simply no match.
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  // The size test also keeps the subtraction from wrapping below zero.
  return text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

std::string_view trimmed(std::string_view value) { return text::trim(value, " \t"); }

constexpr std::array<std::string_view, 5> kTextTypes{
    "application/x-www-form-urlencoded", "application/xml", "application/x-ndjson", "application/jsonl",
    "application/ndjson"};

}  // namespace

BodyKind body_kind(std::optional<std::string_view> content_type, std::optional<std::string_view> content_encoding) {
  // A blank or "identity" encoding counts as none. Anything else, such as "gzip", leaves the body
  // unscanned whatever its media type.
  if (content_encoding && !trimmed(*content_encoding).empty() &&
      !iequals(trimmed(*content_encoding), "identity")) {
    return BodyKind::Unscanned;
  }
  if (!content_type) return BodyKind::Unscanned;
  // Parameters are cut off: "application/json; charset=utf-8" becomes "application/json". Without
  // a semicolon, find returns npos and the whole value is kept.
  const std::string_view media = trimmed(content_type->substr(0, content_type->find(';')));
  if (iequals(media, "application/json") || ends_with_ignoring_case(media, "+json")) {
    return BodyKind::Json;
  }
  // The "+xml" suffix admits types outside "text/", such as "image/svg+xml".
  if (starts_with_ignoring_case(media, "text/") || ends_with_ignoring_case(media, "+xml") ||
      std::ranges::any_of(kTextTypes, [media](std::string_view type) { return iequals(media, type); })) {
    return BodyKind::Text;
  }
  return BodyKind::Unscanned;
}

}  // namespace quorvane::guard

/*
 * Builds a chat completion as JSON text by hand: the content is escaped through a small table and
 * spliced between fixed literals, so quotes and control characters in it cannot break the
 * surrounding JSON.
 */
#include "support/completion.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace quorvane::testing {

namespace {

struct Escape {
  char byte;
  std::string_view text;
};
constexpr std::array<Escape, 7> kEscapes{{
    {'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\f', "\\f"},
    {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"},
}};

}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto* escape = std::ranges::find(kEscapes, c, &Escape::byte);
    if (escape != kEscapes.end()) {
      out += escape->text;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      std::array<char, 7> code{};
      std::snprintf(code.data(), code.size(), "\\u%04x", static_cast<unsigned>(c));
      out += code.data();
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string completion_body(std::string_view content) {
  return R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[)"
         R"({"index":0,"message":{"role":"assistant","content":)" +
         json_string(content) +
         R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2,)"
         R"("total_tokens":3}})";
}

}  // namespace quorvane::testing

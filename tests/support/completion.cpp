#include "support/completion.hpp"

#include <array>
#include <cstdio>

namespace quorvane::testing {

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          std::array<char, 7> escape{};
          std::snprintf(escape.data(), escape.size(), "\\u%04x", static_cast<unsigned>(c));
          out += escape.data();
        } else {
          out += c;
        }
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

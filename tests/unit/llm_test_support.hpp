#pragma once
// Set-up shared by the tests that talk to a fake local model.

#include <string>
#include <string_view>

#include "types/chat_codec.hpp"
#include "types/json/writer.hpp"

namespace quorvane::llm::test_support {

// Where the fake local model answers.
constexpr std::string_view kPath = "/v1/chat/completions";

// A whole chat completion whose one choice says `content`.
inline std::string completion_body(std::string_view content) {
  return R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[)"
         R"({"index":0,"message":{"role":"assistant","content":)" +
         json::write(json::Value(std::string(content))) +
         R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2,)"
         R"("total_tokens":3}})";
}

}  // namespace quorvane::llm::test_support

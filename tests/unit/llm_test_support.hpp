#pragma once
// Set-up shared by the tests that talk to a fake local model.

#include <string_view>

#include "support/completion.hpp"

namespace quorvane::llm::test_support {

// Where the fake local model answers.
constexpr std::string_view kPath = "/v1/chat/completions";

}  // namespace quorvane::llm::test_support

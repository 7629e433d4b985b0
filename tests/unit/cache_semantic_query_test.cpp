/*
 * Checks semantic_query, which turns a chat request and a tenant into a question text and a
 * partition, or into nothing when the request may not take part. A table of small edits to one
 * base request states for each whether it stays eligible and whether its partition still equals
 * the base's. Rewording the question or streaming the answer keeps the partition, while a change
 * of system text, model, tenant or sampling setting moves it. The last test checks that the
 * partition respects the borders between messages.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cache/semantic_query.hpp"
#include "support/chat_builders.hpp"

namespace quorvane::cache {
namespace {

using types::ChatCompletionRequest;
using types::MessageRole;
using testing::message;
using testing::user;

// The edits below rely on this layout: the system message is at the front and the one user message
// at the back.
ChatCompletionRequest base_request() {
  ChatCompletionRequest request;
  request.model = "gpt-4o-mini";
  request.messages = {message(MessageRole::System, "You answer in one line."), user("What is the capital of France?")};
  return request;
}

types::Tool tool_named(std::string name) {
  types::Tool tool;
  tool.type = "function";
  tool.function.name = std::move(name);
  tool.function.parameters.reset();  // agents declare some without parameters
  return tool;
}

struct Case {
  std::string name;
  // Both arguments are references, so a row can edit the request, the tenant or neither.
  std::function<void(ChatCompletionRequest&, std::string& tenant)> change;
  bool eligible;
  bool same_partition;  // as the base request's (when eligible)
};

TEST(SemanticQuery, OnlySingleQuestionsWithoutToolsTakePartAndTheRestMustMatch) {
  // Rows are ineligible when the answer could depend on more than one plain question: tools,
  // earlier turns, a second question, an image or a blank text. An empty tools list counts as no
  // tools. The same words sent as text parts stay eligible but land in another partition than the
  // plain string.
  const std::vector<Case> cases{
      {"the base itself", [](auto&, auto&) {}, true, true},
      {"declares tools", [](auto& r, auto&) { r.tools = std::vector{tool_named("read_file")}; }, false, false},
      {"an empty tools list", [](auto& r, auto&) { r.tools = std::vector<types::Tool>{}; }, true, true},
      {"a tool choice", [](auto& r, auto&) { r.tool_choice = types::ToolChoice("required"); }, false, false},
      {"legacy functions", [](auto& r, auto&) { r.extra.push_back({"functions", "[]"}); }, false, false},
      {"a tool result",
       [](auto& r, auto&) {
         auto result = message(MessageRole::Tool, "42");
         result.tool_call_id = "call_1";
         r.messages.push_back(result);
       },
       false, false},
      {"an assistant tool call",
       [](auto& r, auto&) {
         auto call = message(MessageRole::Assistant, "");
         call.content_form = types::ContentForm::Null;
         call.extra.push_back({"tool_calls", R"([{"id":"call_1","type":"function"}])"});
         // Inserting at position 1 puts the call between the system text and the question, so the
         // user message stays last.
         r.messages.insert(r.messages.begin() + 1, call);
       },
       false, false},
      {"two user messages", [](auto& r, auto&) { r.messages.push_back(user("And of Spain?")); }, false, false},
      {"an earlier answer",
       [](auto& r, auto&) { r.messages.insert(r.messages.begin() + 1, message(MessageRole::Assistant, "Hi")); },
       false, false},
      {"no user message", [](auto& r, auto&) { r.messages.pop_back(); }, false, false},
      {"a blank question", [](auto& r, auto&) { r.messages.back().content = " \n\t"; }, false, false},
      {"an image",
       [](auto& r, auto&) {
         // The text part does not rescue the request: one image beside it is enough to rule it
         // out.
         r.messages.back().content = std::vector<types::ContentPart>{
             types::TextPart{"What is this?"}, types::ImagePart{types::ImageUrl{"data:image/png;base64,AA", {}}}};
       },
       false, false},
      {"text parts", [](auto& r, auto&) { r.messages.back().content = std::vector<types::ContentPart>{types::TextPart{"What is the capital of France?"}}; }, true, false},
      {"another question", [](auto& r, auto&) { r.messages.back().content = "Capital of France?"; }, true, true},
      {"another system text", [](auto& r, auto&) { r.messages.front().content = "You answer at length."; }, true, false},
      {"no system text", [](auto& r, auto&) { r.messages.erase(r.messages.begin()); }, true, false},
      {"a second system text",
       [](auto& r, auto&) { r.messages.push_back(message(MessageRole::System, "Be kind.")); }, true, false},
      {"a developer role", [](auto& r, auto&) { r.messages.front().role_text = "developer"; }, true, false},
      {"another model", [](auto& r, auto&) { r.model = "gpt-4o"; }, true, false},
      {"another tenant", [](auto&, auto& t) { t = "tenant-b"; }, true, false},
      {"a temperature", [](auto& r, auto&) { r.temperature = 0.2F; }, true, false},
      {"a token limit", [](auto& r, auto&) { r.max_tokens = 10U; }, true, false},
      {"stop words", [](auto& r, auto&) { r.stop = std::vector<std::string>{"\n"}; }, true, false},
      {"a response format",
       [](auto& r, auto&) { r.extra.push_back({"response_format", R"({"type":"json_object"})"}); }, true, false},
      {"a user name", [](auto& r, auto&) { r.messages.back().name = "ann"; }, true, false},
      {"streamed", [](auto& r, auto&) { r.stream = true; }, true, true},
      {"stream options",
       [](auto& r, auto&) { r.extra.push_back({"stream_options", R"({"include_usage":true})"}); }, true, true},
  };
  const auto base = semantic_query(base_request(), "tenant-a");
  ASSERT_TRUE(base.has_value());
  // The text is the user's question alone; the system text counts only through the partition.
  EXPECT_EQ(base->text, "What is the capital of France?");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a fresh request and tenant, so no edit carries over into the next.
    auto request = base_request();
    std::string tenant = "tenant-a";
    c.change(request, tenant);
    const auto query = semantic_query(request, tenant);
    // Stops at the first row with the wrong eligibility.
    ASSERT_EQ(query.has_value(), c.eligible);
    if (query) {
      // Comparing for equality with the expected flag checks both directions: a partition that
      // should differ fails when it is the same.
      EXPECT_EQ(query->partition == base->partition, c.same_partition);
    }
  }
}

TEST(SemanticQuery, PartsAreDelimitedSoShiftedTextsDiffer) {
  auto first = base_request();
  // Joined without borders, "ab" + "c" and "a" + "bc" are both "abc", so only a partition that
  // marks where each message ends can tell these requests apart.
  first.messages = {message(MessageRole::System, "ab"), message(MessageRole::System, "c"), user("q")};
  auto second = first;
  second.messages = {message(MessageRole::System, "a"), message(MessageRole::System, "bc"), user("q")};
  EXPECT_NE(semantic_query(first, "t")->partition, semantic_query(second, "t")->partition);
  // An empty tenant is a partition of its own, not a wildcard for the others.
  EXPECT_NE(semantic_query(first, "t")->partition, semantic_query(first, "")->partition);
}

}  // namespace
}  // namespace quorvane::cache

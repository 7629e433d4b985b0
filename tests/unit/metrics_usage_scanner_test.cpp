// The usage scanner reads token counts from text that passes in pieces: every place
// a piece boundary can fall, usage null before the last chunk, nested details.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/usage_scanner.hpp"

namespace quorvane::metrics {
namespace {

// Only the last chunk holds real counts. Before it come the word usage as plain content, two null
// members, and an escaped usage object inside tool arguments whose 999 must not be taken; after
// the totals, nested details carry counts of their own.
const std::string kStream =
    "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"usage\"}}],\"usage\":null}\n\n"
    "data: {\"id\":\"c1\",\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":"
    "{\"arguments\":\"{\\\"usage\\\":{\\\"prompt_tokens\\\":999}}\"}}]}}],\"usage\":null}\n\n"
    "data: {\"id\":\"c1\",\"choices\":[],\"usage\":{\"prompt_tokens\":1234,\"completion_tokens\":56,"
    "\"total_tokens\":1290,\"prompt_tokens_details\":{\"cached_tokens\":7},"
    "\"completion_tokens_details\":{\"reasoning_tokens\":3}}}\n\n"
    "data: [DONE]\n\n";

TEST(UsageScanner, EverySplitOfAStreamFindsTheLastUsage) {
  // Both ends are included, so an empty first or second piece is tested too.
  for (std::size_t cut = 0; cut <= kStream.size(); ++cut) {
    UsageScanner scanner;
    scanner.feed(std::string_view(kStream).substr(0, cut));
    scanner.feed(std::string_view(kStream).substr(cut));
    ASSERT_EQ(scanner.usage(), (TokenUsage{1234, 56})) << "cut at " << cut;
  }
}

TEST(UsageScanner, ByteByByteFeedingFindsTheUsage) {
  UsageScanner scanner;
  // The view points at the loop variable and is valid only during the call, so the scanner must
  // copy what it needs for later.
  for (char c : kStream) scanner.feed(std::string_view(&c, 1));
  EXPECT_EQ(scanner.usage(), (TokenUsage{1234, 56}));
}

TEST(UsageScanner, WholeAnswers) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<TokenUsage> usage;
  };
  // TokenUsage holds prompt tokens first, then completion tokens, whatever their order in the
  // text: the case with blanks lists completion first and still gives {3, 2}.
  const std::vector<Case> cases{
      {"plain", R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})",
       TokenUsage{10, 5}},
      {"blanks around the colon", "{\"usage\" :\n {\"completion_tokens\": 2 ,\"prompt_tokens\":\t3}}", TokenUsage{3, 2}},
      {"no usage", R"({"choices":[{"message":{"content":"the usage is fine"}}]})", std::nullopt},
      {"usage null", R"({"usage":null})", std::nullopt},
      {"escaped key in a string is not a member", R"({"content":"say \"usage\":{\"prompt_tokens\":4}"})",
       std::nullopt},
      {"an unfinished object counts nothing", R"({"usage":{"prompt_tokens":10,"completion)", std::nullopt},
      {"nested details are not the totals",
       R"({"usage":{"prompt_tokens_details":{"prompt_tokens":99},"prompt_tokens":1,"completion_tokens":1}})",
       TokenUsage{1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_usage(c.body), c.usage) << c.name;
}

TEST(UsageScanner, CarriesNoMoreThanItsBound) {
  // An unterminated usage member followed by megabytes: nothing found, nothing kept past the bound.
  UsageScanner scanner;
  scanner.feed(R"({"usage":{"prompt_tokens":1,"x":")");
  // 100 pieces of 64 KiB, 6,553,600 bytes, all inside one string of the usage object.
  for (int i = 0; i < 100; ++i) scanner.feed(std::string(64 * 1024, 'a'));
  scanner.feed(R"("}})");
  // The object was closed properly in the end, but it had outgrown the bound and is given up as a
  // whole, its prompt_tokens included.
  EXPECT_FALSE(scanner.usage());
  // Giving up one object must not spoil the scanner: the next usage in the same stream is found.
  scanner.feed(R"(data: {"usage":{"prompt_tokens":2,"completion_tokens":3}})");
  EXPECT_EQ(scanner.usage(), (TokenUsage{2, 3}));
}

}  // namespace
}  // namespace quorvane::metrics

// Converting stored answers between deliveries, on the shapes agents and SDKs use:
// content in pieces, tool calls in pieces by index with "content": null, a usage chunk.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/cache_convert.hpp"
#include "server/cache_tee.hpp"
#include "types/json/parse.hpp"

namespace quorvane::server {
namespace {

std::string event(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }
const std::string kDone = "data: [DONE]\n\n";

json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

struct StreamCase {
  const char* name;
  std::vector<std::string> events;
  const char* whole;  // the assembled completion, exact
};

const StreamCase kStreams[] = {
    {"text in pieces with a usage chunk",
     {event(R"({"id":"c1","object":"chat.completion.chunk","created":7,"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})"),
      event(R"({"id":"c1","object":"chat.completion.chunk","created":7,"model":"m","choices":[{"index":0,"delta":{"content":"Hel"},"finish_reason":null}]})"),
      event(R"({"id":"c1","object":"chat.completion.chunk","created":7,"model":"m","choices":[{"index":0,"delta":{"content":"lo \"x\""},"finish_reason":null}]})"),
      event(R"({"id":"c1","object":"chat.completion.chunk","created":7,"model":"m","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
      event(R"({"id":"c1","object":"chat.completion.chunk","created":7,"model":"m","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})"),
      kDone},
     R"({"id":"c1","object":"chat.completion","created":7,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"Hello \"x\""},"finish_reason":"stop"}],"usage":{"completion_tokens":2,"prompt_tokens":3,"total_tokens":5}})"},
    {"two tool calls in interleaved pieces, content null",
     {event(R"({"id":"c2","created":8,"model":"m","system_fingerprint":"fp","choices":[{"index":0,"delta":{"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"read_file","arguments":""}}]},"finish_reason":null}]})"),
      event(R"({"id":"c2","created":8,"model":"m","choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"list_dir","arguments":"{}"}}]},"finish_reason":null}]})"),
      event(R"({"id":"c2","created":8,"model":"m","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":"}}]},"finish_reason":null}]})"),
      event(R"({"id":"c2","created":8,"model":"m","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"a.txt\"}"}}]},"finish_reason":null}]})"),
      event(R"({"id":"c2","created":8,"model":"m","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"),
      kDone},
     R"({"id":"c2","object":"chat.completion","created":8,"model":"m","system_fingerprint":"fp","choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_a","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a.txt\"}"}},{"id":"call_b","type":"function","function":{"name":"list_dir","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})"},
    {"CRLF framing and an empty answer",
     {"data: {\"id\":\"c3\",\"created\":9,\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\"},\"finish_reason\":null}]}\r\n\r\n",
      "data: {\"id\":\"c3\",\"created\":9,\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"length\"}]}\r\n\r\n",
      "data: [DONE]\r\n\r\n"},
     R"({"id":"c3","object":"chat.completion","created":9,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":""},"finish_reason":"length"}]})"},
};

TEST(CacheConvert, StreamsAssembleIntoOneCompletion) {
  for (const auto& c : kStreams) {
    SCOPED_TRACE(c.name);
    auto whole = assemble_completion(c.events);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, c.whole);
  }
}

TEST(CacheConvert, AssembledThenRenderedThenAssembledIsTheSame) {
  for (const auto& c : kStreams) {
    SCOPED_TRACE(c.name);
    const bool with_usage = c.whole != nullptr && std::string_view(c.whole).find("usage") != std::string_view::npos;
    auto chunks = render_chunks(c.whole, with_usage);
    ASSERT_TRUE(chunks);
    EXPECT_EQ(chunks->back(), kDone);
    auto again = assemble_completion(*chunks);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, c.whole);
  }
}

TEST(CacheConvert, WholeAnswersRenderAsChunksAndBack) {
  struct Case {
    const char* name;
    const char* whole;
  };
  const Case cases[] = {
      {"text with usage",
       R"({"id":"w1","object":"chat.completion","created":1,"model":"gpt","choices":[{"index":0,"message":{"role":"assistant","content":"Hi there"},"finish_reason":"stop"}],"usage":{"completion_tokens":2,"prompt_tokens":9,"total_tokens":11}})"},
      {"a tool call with content null",
       R"({"id":"w2","object":"chat.completion","created":2,"model":"gpt","choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"get_time","arguments":"{}"}}]},"finish_reason":"tool_calls"}],"usage":{"completion_tokens":5,"prompt_tokens":20,"total_tokens":25}})"},
      {"two choices",
       R"({"id":"w3","object":"chat.completion","created":3,"model":"gpt","choices":[{"index":0,"message":{"role":"assistant","content":"a"},"finish_reason":"stop"},{"index":1,"message":{"role":"assistant","content":"b"},"finish_reason":"stop"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunks = render_chunks(c.whole, true);
    ASSERT_TRUE(chunks);
    for (const auto& chunk : *chunks) {
      EXPECT_TRUE(chunk.starts_with("data: ") && chunk.ends_with("\n\n")) << chunk;
      if (chunk != kDone) {
        EXPECT_TRUE(parsed(std::string_view(chunk).substr(6)).is_object()) << chunk;
      }
    }
    auto back = assemble_completion(*chunks);
    ASSERT_TRUE(back);
    EXPECT_EQ(parsed(*back), parsed(c.whole));
  }
}

TEST(CacheConvert, RenderedChunksHaveTheStreamShape) {
  auto chunks = render_chunks(
      R"({"id":"w","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}],"usage":{"total_tokens":3}})",
      true);
  ASSERT_TRUE(chunks);
  EXPECT_THAT(*chunks,
              ::testing::ElementsAre(
                  event(R"({"id":"w","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":null},"finish_reason":null}]})"),
                  event(R"({"id":"w","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":null}]})"),
                  event(R"({"id":"w","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"),
                  event(R"({"id":"w","object":"chat.completion.chunk","created":1,"model":"m","choices":[],"usage":{"total_tokens":3}})"),
                  kDone));
  auto without_usage = render_chunks(R"({"id":"w","created":1,"model":"m","choices":[],"usage":{"total_tokens":3}})", false);
  ASSERT_TRUE(without_usage);
  EXPECT_THAT(*without_usage, ::testing::ElementsAre(kDone));
}

TEST(CacheConvert, UnreadableInputConvertsToNothing) {
  EXPECT_FALSE(assemble_completion({event("{not json"), kDone}));
  EXPECT_FALSE(assemble_completion({kDone}));
  EXPECT_FALSE(render_chunks("not json", false));
  EXPECT_FALSE(render_chunks(R"({"choices":[{"index":0}]})", false));
}

TEST(CacheConvert, UsageEventIsTheChunkWithoutChoices) {
  EXPECT_TRUE(is_usage_event(event(R"({"id":"x","choices":[],"usage":{"total_tokens":1}})")));
  EXPECT_FALSE(is_usage_event(event(R"({"id":"x","choices":[{"index":0,"delta":{}}],"usage":{"total_tokens":1}})")));
  EXPECT_FALSE(is_usage_event(event(R"({"id":"x","choices":[]})")));
  EXPECT_FALSE(is_usage_event(kDone));
}

TEST(CacheTee, EventsAreSplitWhereverTheChunksBreak) {
  const std::string text = event(R"({"a":1})") + ": comment\n\n" + "data: x\r\n\r\n" + kDone;
  const std::vector<std::string> expected{event(R"({"a":1})"), ": comment\n\n", "data: x\r\n\r\n", kDone};
  for (std::size_t piece = 1; piece <= text.size(); ++piece) {
    SCOPED_TRACE(piece);
    std::string pending;
    std::vector<std::string> events;
    for (std::size_t at = 0; at < text.size(); at += piece) {
      pending.append(text.substr(at, piece));
      take_events(pending, events);
    }
    EXPECT_EQ(events, expected);
    EXPECT_EQ(pending, "");
  }
}

}  // namespace
}  // namespace quorvane::server

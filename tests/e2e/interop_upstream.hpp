#pragma once
// A fake upstream that answers chat requests the way the real API does, for the
// interop tests: the user text carries a scenario marker ("[tools]", "[image]", …), and
// the answer depends on what the request really holds (tool_calls before a tool
// message, an image part, a developer message, stream_options.include_usage).

#include <string>
#include <string_view>

#include "support/completion.hpp"
#include "support/fake_server.hpp"
#include "types/chat_codec.hpp"
#include "types/json/parse.hpp"

namespace quorvane::test {

class InteropUpstream {
 public:
  // The upstream answers /v1/chat/completions and /v1/embeddings; the local model
  // classifies everything as ARCHITECTURE, so whole answers are forwarded.
  static void install(testing::FakeServer& upstream, testing::FakeServer& local_model) {
    upstream.on("/v1/chat/completions", [](const testing::RecordedRequest& request) { return answer(request.body); });
    upstream.on("/v1/embeddings", [](const testing::RecordedRequest& request) {
      // [0.5, 0.25] as floats, or as little-endian 32-bit floats in base64 when asked.
      const auto body = json::parse(request.body);
      const bool base64 = body && body->is_object() &&
                          member(*body->as_object(), "encoding_format") == json::Value("base64");
      return testing::Responder::whole(
          200,
          R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":)" +
              std::string(base64 ? R"("AAAAPwAAgD4=")" : "[0.5,0.25]") +
              R"(}],"model":"embed-test","usage":{"prompt_tokens":1,"total_tokens":1}})",
          headers("application/json"));
    });
    local_model.on("/v1/chat/completions",
                   testing::Responder::whole(
                       200, testing::completion_body(R"({"intent":"ARCHITECTURE","confidence":0.95})")));
  }

  static testing::Responder answer(const std::string& body) {
    const auto request = json::parse(body);
    if (!request || !request->is_object()) return testing::Responder::whole(400, R"({"error":{"message":"bad json"}})");
    const auto& object = *request->as_object();
    const bool stream = member(object, "stream") == json::Value(true);
    if (has(body, "[ratelimit]")) {
      return testing::Responder::whole(
          429, R"({"error":{"message":"Rate limit reached","type":"requests","param":null,"code":"rate_limit_exceeded"}})",
          {{"Content-Type", "application/json"}, {"x-request-id", "req-429"}, {"retry-after", "1"},
           {"x-ratelimit-remaining-requests", "0"}});
    }
    const json::Array* messages = member(object, "messages").as_array();
    if (messages == nullptr) return testing::Responder::whole(400, R"({"error":{"message":"messages missing"}})");
    if (!tool_messages_follow_tool_calls(*messages)) {
      return testing::Responder::whole(
          400,
          R"({"error":{"message":"messages with role 'tool' must be a response to a preceding message with 'tool_calls'.","type":"invalid_request_error","param":"messages","code":null}})",
          headers("application/json"));
    }
    const std::string last_role = role(messages->back());
    if ((has(body, "[tools]") || has(body, "[tools_stream]")) && last_role != "tool") return tool_call(stream);
    if (has(body, "[tools]") || has(body, "[tools_stream]")) return text("sunny in Paris", stream, object);
    if (has(body, "[image]")) return text(has(body, R"("type":"image_url")") ? "image seen" : "no image", stream, object);
    if (has(body, "[developer]")) return text(role(messages->front()) == "developer" ? "developer seen" : "no developer", stream, object);
    if (has(body, "[abort]")) {
      return testing::Responder::stream(200, {testing::Chunk(delta("Hel")), testing::Chunk(delta("lo"), {}, "never")},
                                        headers("text/event-stream"));
    }
    return text(stream ? "Hello" : "from upstream", stream, object);
  }

 private:
  static constexpr std::string_view kUsage = R"({"prompt_tokens":3,"completion_tokens":2,"total_tokens":5})";
  static constexpr std::string_view kToolCall =
      R"({"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}})";

  static bool has(const std::string& body, std::string_view text) { return body.find(text) != std::string::npos; }

  static const json::Value& member(const json::Object& object, std::string_view name) {
    static const json::Value absent;
    const auto it = object.find(name);
    return it == object.end() ? absent : it->second;
  }

  static std::string role(const json::Value& message) {
    const auto* object = message.as_object();
    const auto* text = object ? member(*object, "role").as_string() : nullptr;
    return text ? *text : std::string();
  }

  static bool tool_messages_follow_tool_calls(const json::Array& messages) {
    bool calls_seen = false;
    for (const auto& message : messages) {
      const auto* object = message.as_object();
      if (object == nullptr) continue;
      const json::Value& calls = member(*object, "tool_calls");
      if (calls.is_array() && !calls.as_array()->empty()) calls_seen = true;
      if (role(message) == "tool" && !calls_seen) return false;
    }
    return true;
  }

  static std::vector<testing::Header> headers(std::string content_type) {
    return {{"Content-Type", std::move(content_type)}, {"x-request-id", "req-1"}, {"openai-processing-ms", "7"}};
  }

  static std::string chunk(std::string_view choice) {
    return R"(data: {"id":"s1","object":"chat.completion.chunk","created":1,"model":"gpt-test","choices":[)" +
           std::string(choice) + "]}\n\n";
  }

  static std::string delta(std::string_view content) {
    return chunk(R"({"index":0,"delta":{"role":"assistant","content":")" + std::string(content) +
                 R"("},"finish_reason":null})");
  }

  static testing::Responder text(std::string_view content, bool stream, const json::Object& request) {
    if (!stream) {
      return testing::Responder::whole(
          200,
          R"({"id":"up-1","object":"chat.completion","created":1,"model":"gpt-test","choices":[{"index":0,"message":{"role":"assistant","content":")" +
              std::string(content) + R"("},"finish_reason":"stop"}],"usage":)" + std::string(kUsage) + "}",
          headers("application/json"));
    }
    std::vector<testing::Chunk> chunks;
    if (content == "Hello") {
      chunks = {testing::Chunk(delta("Hel")), testing::Chunk(delta("lo"))};
    } else {
      chunks = {testing::Chunk(delta(content))};
    }
    chunks.emplace_back(chunk(R"({"index":0,"delta":{},"finish_reason":"stop"})"));
    const json::Value& options = member(request, "stream_options");
    if (options.is_object() && member(*options.as_object(), "include_usage") == json::Value(true)) {
      chunks.emplace_back(R"(data: {"id":"s1","object":"chat.completion.chunk","created":1,"model":"gpt-test","choices":[],"usage":)" +
                          std::string(kUsage) + "}\n\n");
    }
    chunks.emplace_back("data: [DONE]\n\n");
    return testing::Responder::stream(200, std::move(chunks), headers("text/event-stream"));
  }

  static testing::Responder tool_call(bool stream) {
    if (!stream) {
      return testing::Responder::whole(
          200,
          R"({"id":"up-2","object":"chat.completion","created":1,"model":"gpt-test","choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[)" +
              std::string(kToolCall) + R"(]},"finish_reason":"tool_calls"}],"usage":)" + std::string(kUsage) + "}",
          headers("application/json"));
    }
    return testing::Responder::stream(
        200,
        {testing::Chunk(chunk(
             R"({"index":0,"delta":{"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"get_weather","arguments":""}}]},"finish_reason":null})")),
         testing::Chunk(chunk(
             R"({"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"city\":\"Paris\"}"}}]},"finish_reason":null})")),
         testing::Chunk(chunk(R"({"index":0,"delta":{},"finish_reason":"tool_calls"})")),
         testing::Chunk("data: [DONE]\n\n")},
        headers("text/event-stream"));
  }
};

}  // namespace quorvane::test

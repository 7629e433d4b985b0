// Decoding and re-encoding a ~1.9 MiB chat request, beside a plain DOM parse of
// the same bytes by RapidJSON. Throughput is reported as bytes per second.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <string>

#include "types/chat_codec.hpp"

namespace {

// A long conversation as a coding assistant sends it: code, prose with escapes
// and non-ASCII text, a few content-part messages and tool definitions.
std::string make_request() {
  const std::string code =
      "fn main() {\\n    let v = vec![1, 2, 3];\\n    println!(\\\"{:?}\\\", v);\\n}\\n"
      "// caf\u00e9 \u2014 na\u00efve r\u00e9sum\u00e9 \\u00e9\\t\\\"quoted\\\" path/to/file.rs ";
  std::string body = R"({"model":"gpt-4o","temperature":0.2,"top_p":0.95,"max_tokens":4096,"stream":false,"messages":[)";
  body += R"({"role":"system","content":"You are a careful coding assistant."})";
  for (int i = 0; body.size() < 1900 * 1024; ++i) {
    body += ",";
    if (i % 10 == 9) {
      body += R"({"role":"user","content":[{"type":"text","text":")";
      for (int k = 0; k < 8; ++k) body += code;
      body += R"("},{"type":"image_url","image_url":{"url":"https://example.invalid/i.png","detail":"low"}}]})";
    } else {
      body += i % 2 ? R"({"role":"assistant","content":")" : R"({"role":"user","name":"dev","content":")";
      for (int k = 0; k < 20; ++k) body += code;
      body += R"("})";
    }
  }
  body += R"(],"tools":[)";
  for (int t = 0; t < 20; ++t) {
    if (t) body += ",";
    body += R"({"type":"function","function":{"name":"tool_)" + std::to_string(t) +
            R"(","description":"Runs a thing","parameters":{"type":"object","properties":{"path":{"type":"string"},)"
            R"("depth":{"type":"integer","minimum":0,"maximum":10}},"required":["path"]}}})";
  }
  body += R"(],"stop":["\n\n"]})";
  return body;
}

const std::string& request_body() {
  static const std::string body = make_request();
  return body;
}

void BM_ChatDecodeEncode(benchmark::State& state) {
  const std::string& body = request_body();
  for (auto _ : state) {
    auto request = quorvane::types::decode_request(body);
    if (!request) state.SkipWithError("decode failed");
    std::string out = quorvane::types::encode_request(*request);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_ChatDecodeEncode)->Unit(benchmark::kMillisecond);

void BM_ChatDecode(benchmark::State& state) {
  const std::string& body = request_body();
  for (auto _ : state) {
    auto request = quorvane::types::decode_request(body);
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ChatDecode)->Unit(benchmark::kMillisecond);

void BM_ChatEncode(benchmark::State& state) {
  const auto request = quorvane::types::decode_request(request_body());
  for (auto _ : state) {
    std::string out = quorvane::types::encode_request(*request);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request_body().size()));
}
BENCHMARK(BM_ChatEncode)->Unit(benchmark::kMillisecond);

// openai mode: what the request costs to write when no stage changed it (every
// message and tool written as its source text, after reading it again to be sure)
// beside writing the same records anew (what openai mode did before, and still does
// for a record a stage replaced), and with one long user message replaced.
quorvane::types::ChatCompletionRequest openai_request() {
  auto request = quorvane::types::decode_request(request_body(), quorvane::types::Dialect::OpenAi);
  return request ? std::move(*request) : quorvane::types::ChatCompletionRequest{};
}

void encode_repeatedly(benchmark::State& state, const quorvane::types::ChatCompletionRequest& request) {
  for (auto _ : state) {
    std::string out = quorvane::types::encode_request(request);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request_body().size()));
}

void BM_OpenAiEncodeAsSent(benchmark::State& state) { encode_repeatedly(state, openai_request()); }
BENCHMARK(BM_OpenAiEncodeAsSent)->Unit(benchmark::kMillisecond);

void BM_OpenAiEncodeOneMessageChanged(benchmark::State& state) {
  auto request = openai_request();
  request.messages[2].content = std::string("shortened");
  encode_repeatedly(state, request);
}
BENCHMARK(BM_OpenAiEncodeOneMessageChanged)->Unit(benchmark::kMillisecond);

void BM_OpenAiEncodeAnew(benchmark::State& state) {
  auto request = openai_request();
  quorvane::types::forget_source_texts(request);
  encode_repeatedly(state, request);
}
BENCHMARK(BM_OpenAiEncodeAnew)->Unit(benchmark::kMillisecond);

void BM_OpenAiDecode(benchmark::State& state) {
  const std::string& body = request_body();
  for (auto _ : state) {
    auto request = quorvane::types::decode_request(body, quorvane::types::Dialect::OpenAi);
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_OpenAiDecode)->Unit(benchmark::kMillisecond);

void BM_RapidJsonParse(benchmark::State& state) {
  const std::string& body = request_body();
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(body.data(), body.size());
    if (document.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_RapidJsonParse)->Unit(benchmark::kMillisecond);

}  // namespace

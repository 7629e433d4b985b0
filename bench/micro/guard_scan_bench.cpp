// The secret guard on the forward path: one-pass scanning of a 2 MiB request (the
// largest body accepted) beside a plain copy of the same bytes, with and without
// planted secrets, over near-misses, a 2 MiB JSON body, and the whole screening of a
// 4 KiB request.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "guard/guard.hpp"
#include "types/chat_codec.hpp"
#include "types/json/writer.hpp"

namespace {

using quorvane::guard::Guard;

constexpr std::size_t kMessageBytes = std::size_t{2} << 20;
constexpr std::string_view kModel = "bench-model";

// Code and prose of the kind assistants send, touching the words rules look for
// (token, password, key, sk-, BEGIN) without holding a secret.
const std::vector<std::string> kLines{
    "    auto token = tokenizer.next(); // read the next token of the stream\n",
    "    if (password.empty()) return std::unexpected(Error::auth(\"missing password\"));\n",
    "The cache key is derived from the request path and the user's session id.\n",
    "  const std::string api_key_name = \"X-Api-Key\"; // header, not the key itself\n",
    "def rotate(secret_store, ttl=3600):\n        return secret_store.rotate(ttl)\n",
    "Refactor the parser so that each task-specific handler sees its own slice.\n",
    "    for (std::size_t i = 0; i < rows.size(); ++i) total += rows[i].weight * 0.5;\n",
    "# Loads settings from config.yaml; see docs/setup.md for the -----BEGIN section\n",
    "    let url = format!(\"https://{}:{}/v1/{}\", host, port, path);\n",
    "Wir prüfen die Größe des Puffers, bevor der Schlüsselspeicher gelesen wird.\n",
};

std::string make_text(std::size_t secrets) {
  const std::vector<std::string> planted{
      "AKIAIOSFODNN7EXAMPLE", "ghp_xEEsAoCaA2QTqpOoast0vQj8VMtbYo9Mqb5j", "sk_test_4eC39HqLyjWDarjtT1zdp7dc",
      "DB_PASSWORD=s3cr3t-Pa55", "postgres://app:hunter2x@db/app",
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c"};
  std::string text;
  text.reserve(kMessageBytes + 256);
  const std::size_t every = secrets == 0 ? 0 : kMessageBytes / secrets;
  std::size_t next_secret = every / 2;
  std::size_t placed = 0;
  for (std::size_t i = 0; text.size() < kMessageBytes; ++i) {
    text.append(kLines[i % kLines.size()]);
    if (placed < secrets && text.size() >= next_secret) {
      text.append(planted[placed % planted.size()]).push_back('\n');
      ++placed;
      next_secret += every;
    }
  }
  return text;
}

// Texts that start like secrets and stop short, back to back.
std::string make_near_misses(std::size_t bytes) {
  const std::vector<std::string> near{"ghp_short ", "AKIA lower ", "sk-proj-... ", "eyJhbGci.eyJ. ",
                                      "-----BEGIN PRIVATE KEY----- ", "postgres://u@h ",
                                      "glpat-xxxxxxxxxxxxxxxxxxxx ", "API_TOKEN\n", "xoxb- ", "AccountKey=abc; "};
  std::string text;
  for (std::size_t i = 0; text.size() < bytes; ++i) text.append(near[i % near.size()]);
  return text;
}

const Guard& redacting_guard() {
  static const auto guard = [] {
    quorvane::config::GuardConfig config;
    config.secrets = "redact";
    return *Guard::create(config);
  }();
  return *guard;
}

void set_bytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

void BM_Memcpy(benchmark::State& state) {
  const std::string text = make_text(0);
  std::string copy(text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), text.data(), text.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, text.size());
}

void BM_ScanClean(benchmark::State& state) {
  const std::string text = make_text(0);
  for (auto _ : state) {
    auto found = redacting_guard().scanner().scan(text);
    benchmark::DoNotOptimize(found.data());
  }
  set_bytes(state, text.size());
}

void BM_RedactPlanted(benchmark::State& state) {
  const std::string text = make_text(100);
  std::size_t secrets = 0;
  for (auto _ : state) {
    std::string copy = text;
    quorvane::guard::Report report;
    redacting_guard().redact(copy, report);
    secrets = report.secrets;
    benchmark::DoNotOptimize(copy.data());
  }
  state.counters["secrets"] = static_cast<double>(secrets);
  set_bytes(state, text.size());
}

void BM_ScanNearMisses(benchmark::State& state) {
  const std::string text = make_near_misses(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto found = redacting_guard().scanner().scan(text);
    benchmark::DoNotOptimize(found.data());
  }
  set_bytes(state, text.size());
}

// A 2 MiB pass-through JSON body without secrets (an embeddings input: one string
// per line of the same text), screened as JSON: the walk, the scan of the raw text
// and of every decoded string.
void BM_ScanJsonBody(benchmark::State& state) {
  const std::string text = make_text(0);
  std::string body = R"({"model":"e","input":[)";
  std::size_t line = 0;
  while (line < text.size()) {
    const std::size_t end = text.find('\n', line);
    if (line > 0) body += ',';
    quorvane::json::append_string(body, std::string_view(text).substr(line, end - line + 1));
    line = end + 1;
  }
  body += "]}";
  for (auto _ : state) {
    quorvane::guard::Report report;
    redacting_guard().inspect_json(body, report);
    benchmark::DoNotOptimize(report.secrets);
  }
  set_bytes(state, body.size());
}

// A 4 KiB request (system prompt, two user turns, one assistant turn) as it reaches
// the forward seam; the guard's screening is all the guard adds to the path.
quorvane::types::ChatCompletionRequest make_small_request() {
  using quorvane::types::MessageRole;
  std::string turn;
  for (std::size_t i = 0; turn.size() < 1000; ++i) turn.append(kLines[i % kLines.size()]);
  quorvane::types::ChatCompletionRequest request;
  request.model = std::string(kModel);
  for (const auto role : {MessageRole::System, MessageRole::User, MessageRole::Assistant, MessageRole::User}) {
    request.messages.push_back({role, turn, std::nullopt, std::nullopt});
  }
  return request;
}

void BM_Screen4KiB(benchmark::State& state) {
  const auto request = make_small_request();
  for (auto _ : state) {
    auto copy = request;
    auto refusal = redacting_guard().screen(copy);
    benchmark::DoNotOptimize(refusal);
  }
  set_bytes(state, quorvane::types::encode_request(request).size());
}

// The same copy of the request without the guard, for subtraction.
void BM_Copy4KiB(benchmark::State& state) {
  const auto request = make_small_request();
  for (auto _ : state) {
    auto copy = request;
    benchmark::DoNotOptimize(copy.messages.data());
  }
  set_bytes(state, quorvane::types::encode_request(request).size());
}

void BM_Encode4KiB(benchmark::State& state) {
  const auto request = make_small_request();
  for (auto _ : state) {
    auto body = quorvane::types::encode_request(request);
    benchmark::DoNotOptimize(body.data());
  }
  set_bytes(state, quorvane::types::encode_request(request).size());
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_ScanClean);
BENCHMARK(BM_RedactPlanted);
// Three sizes: time per byte stays flat (linear, not quadratic).
BENCHMARK(BM_ScanNearMisses)->Arg(512 << 10)->Arg(1 << 20)->Arg(2 << 20);
BENCHMARK(BM_ScanJsonBody);
BENCHMARK(BM_Screen4KiB);
BENCHMARK(BM_Copy4KiB);
BENCHMARK(BM_Encode4KiB);

}  // namespace

// The proxy between the client libraries people use (the OpenAI Node SDK, the Vercel AI
// SDK, LangChain; curl below) and a fake upstream that answers like the real API, in
// both compatibility modes. The driver tests/sdk/interop.mjs runs every scenario and
// reports what the library returned and what it sent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include "interop_upstream.hpp"
#include "proxy_fixture.hpp"
#include "types/chat_codec.hpp"
#include "types/json/parse.hpp"
#include "types/json/writer.hpp"

namespace quorvane::test {
namespace {

using ::testing::HasSubstr;
using testing::FakeServer;

struct Expected {
  std::string_view scenario;
  std::string_view strict;  // what the library returns in strict mode (JSON, keys sorted)
  std::string_view openai;  // and in openai mode
  std::string_view langchain_strict = {};  // LangChain in strict mode, where it differs
};

// What each library returns. In strict mode the documented failures: a tool round trip
// is refused (422, the assistant message has "content": null) or loses its tool_calls
// (LangChain sends "content": "", the upstream then answers 400); streamed usage is
// empty; the developer role is refused; a 429 loses retry-after;
// /v1/embeddings is 404. In openai mode all of them work.
const std::vector<Expected> kExpected = {
    {"plain", R"({"text":"from upstream"})", R"({"text":"from upstream"})"},
    {"stream", R"({"text":"Hello","usage":null})", R"({"text":"Hello","usage":5})"},
    {"tools", R"({"retry_after":null,"status":422})", R"({"text":"sunny in Paris"})",
     R"({"retry_after":null,"status":400})"},
    {"tools_stream", R"({"retry_after":null,"status":422})", R"({"text":"sunny in Paris"})",
     R"({"retry_after":null,"status":400})"},
    {"image", R"({"text":"image seen"})", R"({"text":"image seen"})"},
    {"developer", R"({"retry_after":null,"status":422})", R"({"text":"developer seen"})"},
    {"ratelimit", R"({"retry_after":null,"status":429})", R"({"retry_after":"1","status":429})"},
    {"abort", R"({"aborted":true,"text":"Hel"})", R"({"aborted":true,"text":"Hel"})"},
    {"embeddings", R"({"retry_after":null,"status":404})", R"({"embedding":[0.5,0.25]})"},
};

std::string_view expected_result(const Expected& expected, const std::string& mode,
                                 const std::string& library) {
  if (mode == "openai") return expected.openai;
  if (library == "langchain" && !expected.langchain_strict.empty()) return expected.langchain_strict;
  return expected.strict;
}

// The fake upstream API and local model, and the proxy between them in one
// compatibility mode.
struct InteropProxy {
  FakeServer upstream;
  FakeServer local_model;
  std::unique_ptr<Proxy> proxy;

  explicit InteropProxy(const std::string& mode) {
    InteropUpstream::install(upstream, local_model);
    ProxyOptions options;
    options.upstream_url = upstream.url("/v1");
    options.llm_endpoint = local_model.url("/v1/chat/completions");
    options.extra_yaml = "compatibility:\n  mode: " + mode + "\n";
    proxy = std::make_unique<Proxy>(options);
  }
};

struct Report {
  std::string result;              // compact, keys sorted
  std::vector<std::string> sent;   // chat bodies as the library sent them
};

std::map<std::string, Report> parse_reports(const std::string& out) {
  std::map<std::string, Report> reports;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    start = end == std::string::npos ? out.size() : end + 1;
    auto value = json::parse(line);
    if (!value || !value->is_object()) continue;
    const auto& object = *value->as_object();
    Report report{json::write(object.at("result")), {}};
    for (const auto& body : *object.at("sent").as_array()) report.sent.push_back(*body.as_string());
    reports[*object.at("scenario").as_string()] = std::move(report);
  }
  return reports;
}

bool same_json(std::string_view a, std::string_view b) {
  auto left = json::parse(a);
  auto right = json::parse(b);
  return left && right && *left == *right;
}

class Interop : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(Interop, LibraryRoundTrips) {
  const auto& [mode, library] = GetParam();
  const std::string sdk_dir = std::string(QUORVANE_SOURCE_DIR) + "/tests/sdk";
  for (const char* package : {"openai", "ai", "@ai-sdk/openai", "@langchain/openai", "zod"}) {
    if (!std::filesystem::exists(sdk_dir + "/node_modules/" + package)) {
      GTEST_SKIP() << "tests/sdk/node_modules/" << package << " missing: run scripts/install-test-tools";
    }
  }
  InteropProxy setup(mode);
  FakeServer& upstream = setup.upstream;
  const Proxy& proxy = *setup.proxy;
  ASSERT_TRUE(proxy.ready()) << setup.proxy->process().stderr_text();

  ProcessOptions node;
  node.binary = "/usr/bin/node";
  node.args = {sdk_dir + "/interop.mjs", library, proxy.url("/v1")};
  node.unset_env = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                    "OPENAI_BASE_URL", "OPENAI_API_KEY", "OPENAI_ORG_ID", "OPENAI_PROJECT_ID"};
  const RunResult run = run_process(node, 120s);
  ASSERT_EQ(run.status, 0) << run.err;
  if (run.out.starts_with(R"({"skip")")) GTEST_SKIP() << run.out;
  const auto reports = parse_reports(run.out);

  const auto received = upstream.requests();
  for (const Expected& expected : kExpected) {
    SCOPED_TRACE(std::string(expected.scenario));
    const auto report = reports.find(std::string(expected.scenario));
    ASSERT_NE(report, reports.end()) << run.out << run.err;
    EXPECT_EQ(report->second.result, expected_result(expected, mode, library));
    if (mode != "openai" || expected.scenario == "abort" || expected.scenario == "embeddings") continue;
    // Nothing the library sent is lost on the way to the upstream API.
    const std::string marker = "[" + std::string(expected.scenario) + "]";
    std::vector<std::string> forwarded;
    for (const auto& request : received) {
      if (request.path == "/v1/chat/completions" && request.body.find(marker) != std::string::npos) {
        forwarded.push_back(request.body);
      }
    }
    ASSERT_EQ(forwarded.size(), report->second.sent.size());
    for (std::size_t i = 0; i < forwarded.size(); ++i) {
      EXPECT_TRUE(same_json(forwarded[i], report->second.sent[i]))
          << "sent: " << report->second.sent[i] << "\nforwarded: " << forwarded[i];
    }
  }
  // The aborted stream was cancelled upstream too.
  for (const auto& request : received) {
    if (request.body.find("[abort]") != std::string::npos) {
      EXPECT_TRUE(upstream.wait_for_client_close(request.connection, 5s));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ModesAndLibraries, Interop,
                         ::testing::Combine(::testing::Values("strict", "openai"),
                                            ::testing::Values("openai", "ai", "langchain")),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param);
                         });


// curl: what the upstream API receives, byte for byte, and what curl gets back.
struct CurlCase {
  std::string_view name;
  std::string_view path;
  std::string body;
  std::string_view strict_forwarded;  // empty: nothing reaches the upstream API
  std::string_view strict_answer;     // a piece of "<headers and body>\n<status>"
  std::string_view openai_forwarded;
  std::string_view openai_answer;
};

const std::string kUser = R"({"role":"user","content":)";
const std::vector<CurlCase> kCurlCases = {
    {"plain", "/v1/chat/completions", R"({"model":"m","messages":[)" + kUser + R"("[plain] hi"}],"user":"u","seed":1})",
     R"({"model":"m","messages":[{"role":"user","content":"[plain] hi"}]})", R"("content":"from upstream")",
     R"({"model":"m","messages":[{"role":"user","content":"[plain] hi"}],"user":"u","seed":1})", R"("content":"from upstream")"},
    {"stream", "/v1/chat/completions",
     R"({"model":"m","stream":true,"messages":[)" + kUser + R"("[stream] hi"}],"stream_options":{"include_usage":true}})",
     R"({"model":"m","messages":[{"role":"user","content":"[stream] hi"}],"stream":true})", "[DONE]\n\n\n200",
     R"({"model":"m","messages":[{"role":"user","content":"[stream] hi"}],"stream":true,"stream_options":{"include_usage":true}})",
     R"("choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})"},
    {"tools", "/v1/chat/completions",
     R"({"model":"m","messages":[)" + kUser +
         R"("[tools] weather?"},{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{}"}}]},{"role":"tool","tool_call_id":"call_1","content":"sunny"}]})",
     "", "data did not match any variant of untagged enum MessageContent",
     R"({"model":"m","messages":[{"role":"user","content":"[tools] weather?"},{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{}"}}]},{"role":"tool","tool_call_id":"call_1","content":"sunny"}]})",
     R"("content":"sunny in Paris")"},
    {"image", "/v1/chat/completions",
     R"({"model":"m","messages":[)" + kUser +
         R"([{"type":"text","text":"[image] what"},{"image_url":{"url":"data:image/png;base64,iVBORw0KGgo="},"type":"image_url"}]}]})",
     R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"[image] what"},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}]}]})",
     R"("content":"image seen")",
     R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"[image] what"},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}]}]})",
     R"("content":"image seen")"},
    {"developer", "/v1/chat/completions",
     R"({"model":"m","messages":[{"role":"developer","content":"be brief"},)" + kUser + R"("[developer] hi"}],"stop":"\n"})",
     "", "unknown variant `developer`",
     R"({"model":"m","messages":[{"role":"developer","content":"be brief"},{"role":"user","content":"[developer] hi"}],"stop":"\n"})",
     R"("content":"developer seen")"},
    {"ratelimit", "/v1/chat/completions", R"({"model":"m","messages":[)" + kUser + R"("[ratelimit] hi"}]})",
     R"({"model":"m","messages":[{"role":"user","content":"[ratelimit] hi"}]})",
     "content-type: application/json\r\nx-quorvane-request-id: req-429\r\n",
     R"({"model":"m","messages":[{"role":"user","content":"[ratelimit] hi"}]})",
     "content-type: application/json\r\nx-request-id: req-429\r\nretry-after: 1\r\nx-ratelimit-remaining-requests: 0\r\n"
     "x-quorvane-request-id: req-429\r\n"},
    {"embeddings", "/v1/embeddings?v=1", R"({"model":"embed-test","input":"hi"})", "", "\n404",
     R"({"model":"embed-test","input":"hi"})", R"("embedding":[0.5,0.25]}],"model":"embed-test")"},
};

class CurlInterop : public ::testing::TestWithParam<std::string> {};

TEST_P(CurlInterop, ForwardsExactBytesAndAnswers) {
  const std::string mode = GetParam();
  const bool openai = mode == "openai";
  InteropProxy setup(mode);
  FakeServer& upstream = setup.upstream;
  const Proxy& proxy = *setup.proxy;
  ASSERT_TRUE(proxy.ready()) << setup.proxy->process().stderr_text();

  for (const CurlCase& c : kCurlCases) {
    SCOPED_TRACE(std::string(c.name));
    const std::size_t before = upstream.requests().size();
    const auto run = curl({"-i", "-w", "\n%{http_code}", "-H", "content-type: application/json", "-H",
                           "authorization: Bearer sk-1", "-H", "OpenAI-Project: proj", "-d", c.body,
                           proxy.url(c.path)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr(openai ? c.openai_answer : c.strict_answer));
    const auto received = upstream.requests();
    const std::string_view forwarded = openai ? c.openai_forwarded : c.strict_forwarded;
    if (forwarded.empty()) {
      EXPECT_EQ(received.size(), before);
      continue;
    }
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_EQ(received.back().body, forwarded);
    EXPECT_EQ(received.back().header("authorization"), "Bearer sk-1");
    EXPECT_EQ(received.back().header("openai-project"), openai ? std::optional<std::string>("proj") : std::nullopt);
  }

  // A client that gives up mid-stream cancels the upstream transfer.
  const auto aborted = curl({"--max-time", "1", "-H", "content-type: application/json", "-d",
                             R"({"model":"m","stream":true,"messages":[{"role":"user","content":"[abort] hi"}]})",
                             proxy.url("/v1/chat/completions")});
  EXPECT_EQ(aborted.status, 28);
  EXPECT_THAT(aborted.out, HasSubstr(R"("content":"Hel")"));
  ASSERT_TRUE(upstream.wait_for_requests(kCurlCases.size() + (openai ? 1 : -2), 5s));
  EXPECT_TRUE(upstream.wait_for_client_close(upstream.requests().back().connection, 5s));
}

INSTANTIATE_TEST_SUITE_P(Modes, CurlInterop, ::testing::Values("strict", "openai"));

}  // namespace
}  // namespace quorvane::test

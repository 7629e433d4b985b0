// /metrics and the status page end to end: the real binary between curl and fake
// upstream / local model servers, checked by promtool, scraped by a real Prometheus
// server and rendered by headless Chromium.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "metrics_support.hpp"
#include "support/completion.hpp"

namespace quorvane::test {
namespace {

using ::testing::HasSubstr;
using testing::Chunk;
using testing::completion_body;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Responder;

constexpr std::string_view kToken = "ghp_xEEsAoCaA2QTqpOoast0vQj8VMtbYo9Mqb5j";
constexpr std::string_view kWhole =
    R"({"id":"up-1","object":"chat.completion","created":1,"model":"gpt-test","choices":[{"index":0,"message":{"role":"assistant","content":"done"},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}})";

std::vector<Chunk> usage_stream() {
  return {Chunk(R"(data: {"id":"s","choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read","arguments":""}}]}}],"usage":null})"
                "\n\n"),
          Chunk(R"(data: {"id":"s","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":\"a\"}"}}]},"finish_reason":"tool_calls"}],"usage":null})"
                "\n\n"),
          Chunk(R"(data: {"id":"s","choices":[],"usage":{"prompt_tokens":11,"completion_tokens":7,"total_tokens":18}})"
                "\n\n"),
          Chunk("data: [DONE]\n\n")};
}

// An agent's main request: tools (one without parameters), a tool call with null
// content and its result under the same user message.
std::string agent_body(std::string_view user_text, bool stream) {
  std::string body = R"({"model":"gpt-test","messages":[{"role":"system","content":"You are a coding agent."},)"
                     R"({"role":"user","content":")" + std::string(user_text) + R"("},)"
                     R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_0","type":"function","function":{"name":"read","arguments":"{\"path\":\"README.md\"}"}}]},)"
                     R"({"role":"tool","tool_call_id":"call_0","content":"# readme"}],)"
                     R"("tools":[{"type":"function","function":{"name":"read","parameters":{"type":"object","properties":{"path":{"type":"string"}}}}},)"
                     R"({"type":"function","function":{"name":"list_todos"}}])";
  if (stream) body += R"(,"stream":true,"stream_options":{"include_usage":true})";
  return body + "}";
}

struct MetricsE2e : ::testing::Test {
  FakeServer upstream;
  FakeServer local_model;

  void SetUp() override {
    upstream.on("/v1/chat/completions", testing::Handler([](const RecordedRequest& request) {
                  if (request.body.find("\"stream\":true") != std::string::npos) {
                    return Responder::stream(200, usage_stream());
                  }
                  if (request.body.find("fail upstream") != std::string::npos) {
                    return Responder::whole(500, R"({"error":{"message":"boom"}})");
                  }
                  return Responder::whole(200, std::string(kWhole));
                }));
    upstream.on("/v1/embeddings", Responder::whole(200, R"({"object":"list","data":[]})"));
    local_model.on("/v1/chat/completions", testing::Handler([](const RecordedRequest& request) {
                     const bool shell = request.body.find("list the files") != std::string::npos;
                     return Responder::whole(200, completion_body(shell ? R"({"intent":"SHELL","confidence":0.9})"
                                                                        : R"({"intent":"EXPLORATION","confidence":0.8})"));
                   }));
  }

  // openai mode, as agents and SDKs need it.
  std::unique_ptr<Proxy> start(std::string server_yaml = "  metrics: true\n", std::string extra = {}) {
    ProxyOptions options;
    options.upstream_url = upstream.url("/v1");
    options.llm_endpoint = local_model.url("/v1/chat/completions");
    options.server_yaml = std::move(server_yaml);
    options.extra_yaml = "compatibility:\n  mode: openai\n" + std::move(extra);
    auto proxy = std::make_unique<Proxy>(options);
    EXPECT_TRUE(proxy->ready()) << proxy->process().stderr_text();
    return proxy;
  }

  static RunResult chat(const Proxy& proxy, const std::string& protocol, std::string body,
                        std::string content_type = "application/json") {
    return curl({protocol, "-o", "/dev/null", "-w", "%{http_code}", "-H", "content-type: " + content_type,
                 "-H", "authorization: Bearer sk-test", "-d", std::move(body), proxy.url("/v1/chat/completions")});
  }
  static std::string scrape(const Proxy& proxy) { return curl({"--http1.1", proxy.url("/metrics")}).out; }
};

// Everything one protocol's share of the mix sends, with the status each must get.
void send_mix(const Proxy& proxy, const std::string& protocol) {
  const auto expect = [&](const RunResult& result, const char* status, const char* what) {
    EXPECT_EQ(result.out, status) << protocol << " " << what << ": " << result.err;
  };
  expect(MetricsE2e::chat(proxy, protocol, agent_body("explain the module layout", false)), "200", "main request");
  expect(MetricsE2e::chat(proxy, protocol, agent_body("explain the module layout", true)), "200", "streamed request");
  expect(MetricsE2e::chat(proxy, protocol,
                          R"({"model":"gpt-test","messages":[{"role":"user","content":"Write a title for this chat"}],"tools":[{"type":"function","function":{"name":"t"}}],"tool_choice":"required"})"),
         "200", "side request");
  expect(MetricsE2e::chat(proxy, protocol, R"({"model":"gpt-test","messages":[{"role":"user","content":"list the files"}]})"),
         "200", "local answer");
  expect(MetricsE2e::chat(proxy, protocol, R"({"model":"m","messages":[]})", "text/plain"), "415", "content type");
  expect(MetricsE2e::chat(proxy, protocol, R"({"model":)"), "400", "syntax");
  expect(MetricsE2e::chat(proxy, protocol, R"({"model":"m","messages":"no"})"), "422", "shape");
  expect(MetricsE2e::chat(proxy, protocol,
                          R"({"model":"gpt-test","messages":[{"role":"user","content":"my token )" + std::string(kToken) + R"("}]})"),
         "200", "secret");
  expect(MetricsE2e::chat(proxy, protocol, R"({"model":"gpt-test","messages":[{"role":"user","content":"please fail upstream"}]})"),
         "500", "upstream error");
  expect(curl({protocol, "-o", "/dev/null", "-w", "%{http_code}", "-H", "content-type: application/json", "-d",
               R"({"model":"e","input":"x"})", proxy.url("/v1/embeddings")}),
         "200", "passthrough");
  for (const char* path : {"/health", "/v1/models", "/stats"}) {
    expect(curl({protocol, "-o", "/dev/null", "-w", "%{http_code}", proxy.url(path)}), "200", path);
  }
  expect(curl({protocol, "-o", "/dev/null", "-w", "%{http_code}", proxy.url("/no/such/path")}), "404", "unknown path");
  expect(curl({protocol, "-o", "/dev/null", "-w", "%{http_code}", "-X", "OPTIONS", "-H", "origin: http://x",
               proxy.url("/v1/chat/completions")}),
         "200", "preflight");
}

TEST_F(MetricsE2e, ScriptedMixIsCountedExactlyAndPassesPromtool) {
  auto proxy = start("  metrics: true\n", "guard:\n  secrets: redact\n");
  for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) send_mix(*proxy, protocol);

  // Connections of the mix close as curl exits; wait until the server has seen them go
  // (the scrape's own connection stays).
  std::string text;
  int scrapes = 0;
  for (int i = 0; i < 50; ++i) {
    text = scrape(*proxy);
    ++scrapes;
    const auto now = parse_samples(text);
    if (sum_of(now, "quorvane_open_connections", {R"(protocol="h2")"}) == 0 &&
        sum_of(now, "quorvane_open_connections", {R"(protocol="http1")"}) == 1) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  const TempDir dir;
  const auto file = dir.write_file("scrape.txt", text);
  const auto promtool = required_tool("/usr/bin/promtool");
  const auto check = run_tool("/bin/sh", {"-c", promtool + " check metrics < " + file.string()});
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  const auto s = parse_samples(text);
  for (const char* p : {R"(protocol="http1")", R"(protocol="h2")"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(sum_of(s, "quorvane_http_requests_total", {R"(endpoint="chat_completions")", p}), 9);
    for (const char* endpoint : {"passthrough", "health", "models", "stats", "not_found", "preflight"}) {
      EXPECT_EQ(sum_of(s, "quorvane_http_requests_total", {"endpoint=\"" + std::string(endpoint) + "\"", p}), 1) << endpoint;
    }
    EXPECT_EQ(sum_of(s, "quorvane_chat_requests_total", {p}), 6);
    EXPECT_EQ(sum_of(s, "quorvane_chat_requests_total", {R"(route="local_only")", R"(intent="SHELL")", p}), 1);
    EXPECT_EQ(sum_of(s, "quorvane_chat_requests_total", {R"(route="unrouted")", R"(intent="UNCLASSIFIED")", p}), 1);
    EXPECT_EQ(sum_of(s, "quorvane_chat_requests_total", {R"(intent="EXPLORATION")", p}), 4);
  }
  EXPECT_EQ(sum_of(s, "quorvane_http_requests_total", {R"(endpoint="metrics")", R"(protocol="http1")"}), scrapes)
      << "every scrape, this one included";
  for (const char* status : {"400", "415", "422"}) {
    EXPECT_EQ(sum_of(s, "quorvane_refusals_total", {"status=\"" + std::string(status) + "\""}), 2) << status;
  }
  EXPECT_EQ(sum_of(s, "quorvane_refusals_total"), 6);
  EXPECT_EQ(sum_of(s, "quorvane_upstream_responses_total", {R"(class="2xx")"}), 10);
  EXPECT_EQ(sum_of(s, "quorvane_upstream_responses_total", {R"(class="5xx")"}), 2);
  EXPECT_EQ(sum_of(s, "quorvane_passthrough_requests_total"), 2);
  EXPECT_EQ(sum_of(s, "quorvane_classifications_total", {R"(source="model")"}), 10);
  EXPECT_EQ(sum_of(s, "quorvane_local_model_duration_seconds_count"), 10);
  EXPECT_EQ(sum_of(s, "quorvane_local_answers_total"), 2);
  EXPECT_EQ(sum_of(s, "quorvane_gen_ai_client_token_usage_total", {R"(answered_by="local")"}), 2 * (10 + 5));
  EXPECT_EQ(sum_of(s, "quorvane_gen_ai_client_token_usage_total", {R"(gen_ai_token_type="input")", R"(answered_by="upstream")"}), 2 * (5 + 5 + 5 + 11));
  EXPECT_EQ(sum_of(s, "quorvane_gen_ai_client_token_usage_total", {R"(gen_ai_token_type="output")", R"(answered_by="upstream")"}), 2 * (3 + 3 + 3 + 7));
  EXPECT_EQ(sum_of(s, "quorvane_guard_findings_total", {R"(rule="github-token")", R"(action="redact")"}), 2);
  EXPECT_EQ(sum_of(s, "quorvane_upstream_head_seconds_count"), 12);
  EXPECT_EQ(sum_of(s, "quorvane_upstream_first_event_seconds_count"), 2);
  EXPECT_EQ(sum_of(s, "quorvane_proxy_overhead_seconds_count"), 12);
  EXPECT_EQ(sum_of(s, "quorvane_open_connections", {R"(protocol="h2")"}), 0);
  EXPECT_EQ(sum_of(s, "quorvane_open_connections", {R"(protocol="http1")"}), 1) << "the scrape's own";
  EXPECT_EQ(sum_of(s, "quorvane_build_info", {R"(version="0.1.0")"}), 1);
  EXPECT_EQ(sum_of(s, "quorvane_log_lines_dropped_total", {R"(sink="console")"}), 0);
}

TEST_F(MetricsE2e, DistinctModelNamesAndPathsCreateNoSeries) {
  auto proxy = start();
  const auto before = parse_samples(scrape(*proxy)).size();
  // One curl, one kept-alive connection: 5,000 chat requests with distinct model names
  // and 5,000 requests for distinct paths.
  const TempDir dir;
  std::string config;
  for (int i = 0; i < 5000; ++i) {
    config += "url = \"" + proxy->url("/v1/chat/completions") + "\"\n";
    config += "header = \"content-type: application/json\"\n";
    config += "data = \"{\\\"model\\\":\\\"model-" + std::to_string(i) +
              "\\\",\\\"messages\\\":[{\\\"role\\\":\\\"user\\\",\\\"content\\\":\\\"hi\\\"}]}\"\n";
    config += "output = \"/dev/null\"\nnext\n";
    config += "url = \"" + proxy->url("/path-" + std::to_string(i) + "/x?q=" + std::to_string(i)) + "\"\n";
    config += "output = \"/dev/null\"\n";
    if (i + 1 < 5000) config += "next\n";
  }
  const auto file = dir.write_file("requests.curl", config);
  const auto sent = curl({"--http1.1", "-K", file.string()}, 240s);
  ASSERT_EQ(sent.status, 0) << sent.err.substr(0, 500);

  const auto after = parse_samples(scrape(*proxy));
  EXPECT_EQ(after.size(), before);
  EXPECT_EQ(sum_of(after, "quorvane_http_requests_total", {R"(endpoint="not_found")"}), 5000);
  EXPECT_EQ(sum_of(after, "quorvane_chat_requests_total"), 5000);
  for (const auto& [series, value] : after) {
    EXPECT_EQ(series.find("model-"), std::string::npos) << series;
    EXPECT_EQ(series.find("path-"), std::string::npos) << series;
  }
}

// curl -i output without the Date line, which changes from second to second.
TEST_F(MetricsE2e, CacheHitsAreCountedOnTheCachedRouteWithTheirTokens) {
  const TempDir state;
  auto proxy = start("  metrics: true\n", "cache:\n  responses: exact\n  cache-dir: \"" +
                                              (state.path() / "cache").string() + "\"\n");
  const std::string body = agent_body("explain the module layout", false);
  ASSERT_EQ(chat(*proxy, "--http1.1", body).out, "200");
  // Stored a moment after it was sent: ask again until it is a hit (each miss is counted).
  std::string text;
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(chat(*proxy, "--http2-prior-knowledge", body).out, "200");
    text = scrape(*proxy);
    if (sum_of(parse_samples(text), "quorvane_cache_lookups_total", {R"(result="hit")"}) >= 1) break;
    std::this_thread::sleep_for(50ms);
  }
  const auto s = parse_samples(text);
  const double misses = sum_of(s, "quorvane_cache_lookups_total", {R"(result="miss")"});
  EXPECT_EQ(sum_of(s, "quorvane_cache_lookups_total", {R"(result="hit")"}), 1);
  EXPECT_GE(misses, 1);
  EXPECT_EQ(sum_of(s, "quorvane_chat_requests_total", {R"(route="cached")", R"(protocol="h2")"}), 1);
  EXPECT_EQ(sum_of(s, "quorvane_upstream_responses_total", {R"(class="2xx")"}), misses);
  EXPECT_EQ(sum_of(s, "quorvane_gen_ai_client_token_usage_total", {R"(answered_by="cache")"}), 5 + 3);
  EXPECT_EQ(sum_of(s, "quorvane_gen_ai_client_token_usage_total", {R"(answered_by="upstream")"}), misses * (5 + 3));

  // The same question streamed with include_usage is the same entry, replayed as events
  // that end with its usage: counted like the whole hit.
  ASSERT_EQ(chat(*proxy, "--http1.1", agent_body("explain the module layout", true)).out, "200");
  const auto streamed = parse_samples(scrape(*proxy));
  EXPECT_EQ(sum_of(streamed, "quorvane_cache_lookups_total", {R"(result="hit")"}), 2);
  EXPECT_EQ(sum_of(streamed, "quorvane_gen_ai_client_token_usage_total", {R"(answered_by="cache")"}), 2 * (5 + 3));

  // The file's size as its writer last counted it: one entry (asked again until written).
  auto stored = parse_samples(scrape(*proxy));
  for (int i = 0; i < 50 && sum_of(stored, "quorvane_cache_entries") < 1; ++i) {
    std::this_thread::sleep_for(50ms);
    stored = parse_samples(scrape(*proxy));
  }
  EXPECT_EQ(sum_of(stored, "quorvane_cache_entries"), 1);
  EXPECT_GT(sum_of(stored, "quorvane_cache_bytes"), 100);
}

std::string without_date(std::string response) {
  return std::regex_replace(response, std::regex("date: [^\r]*\r\n"), "");
}

TEST_F(MetricsE2e, OffSendsTodaysBytesOnEveryPath) {
  auto absent = start("");
  auto off = start("  metrics: false\n");
  auto on = start();
  // Off, the two new routes are the empty 404 of any unknown path, over both protocols.
  for (const Proxy* proxy : {absent.get(), off.get()}) {
    for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
      const auto unknown = without_date(curl({protocol, "-i", proxy->url("/unknown")}).out);
      EXPECT_THAT(unknown, ::testing::StartsWith(protocol == "--http1.1" ? "HTTP/1.1 404" : "HTTP/2 404"));
      for (const char* path : {"/metrics", "/", "/?x=1"}) {
        EXPECT_EQ(without_date(curl({protocol, "-i", proxy->url(path)}).out), unknown) << path;
      }
    }
  }
  // Every other path answers the same bytes whether counted or not.
  const auto answer = [](const Proxy& proxy, const std::vector<std::string>& args, const std::string& path) {
    std::vector<std::string> all{"-i"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(proxy.url(path));
    return without_date(curl(all).out);
  };
  const std::vector<std::pair<std::vector<std::string>, std::string>> requests{
      {{"--http1.1"}, "/health"},
      {{"--http2-prior-knowledge"}, "/v1/models"},
      {{"-X", "OPTIONS", "-H", "origin: http://x"}, "/v1/chat/completions"},
      {{"-H", "content-type: application/json", "-d", agent_body("explain the layout", false)}, "/v1/chat/completions"},
      {{"--http2-prior-knowledge", "-H", "content-type: application/json", "-d", agent_body("explain the layout", true)},
       "/v1/chat/completions"},
      {{"-H", "content-type: text/plain", "-d", "x"}, "/v1/chat/completions"},
  };
  for (const auto& [args, path] : requests) {
    const auto today = answer(*absent, args, path);
    EXPECT_THAT(today, ::testing::Not(HasSubstr(" 422"))) << path;
    EXPECT_EQ(answer(*off, args, path), today) << path;
    EXPECT_EQ(answer(*on, args, path), today) << path;
  }
}

TEST_F(MetricsE2e, PrometheusScrapesTheProxy) {
  auto proxy = start();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(chat(*proxy, i == 2 ? "--http2-prior-knowledge" : "--http1.1", agent_body("explain it", i == 1)).out, "200");
  }
  const TempDir dir;
  const std::uint16_t port = free_tcp_port();
  const auto config = dir.write_file("prometheus.yml", "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                                       "scrape_configs:\n  - job_name: quorvane\n    static_configs:\n"
                                                       "      - targets: [\"127.0.0.1:" + std::to_string(proxy->port()) + "\"]\n");
  ProcessOptions options;
  options.binary = required_tool("/usr/bin/prometheus");
  options.args = {"--config.file=" + config.string(), "--storage.tsdb.path=" + (dir.path() / "data").string(),
                  "--web.listen-address=127.0.0.1:" + std::to_string(port)};
  options.cwd = dir.path();
  options.unset_env = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  Process prometheus(std::move(options));
  ASSERT_TRUE(prometheus.started()) << prometheus.start_error();
  ASSERT_TRUE(wait_for_listener(prometheus.pid(), port, 30s)) << prometheus.stderr_text();

  const std::string query = "http://127.0.0.1:" + std::to_string(port) +
                            "/api/v1/query?query=sum(quorvane_chat_requests_total)";
  std::string answer;
  for (int i = 0; i < 60 && answer.find("\"3\"]") == std::string::npos; ++i) {
    std::this_thread::sleep_for(500ms);
    answer = curl({query}).out;
  }
  EXPECT_THAT(answer, HasSubstr(R"("value":[)"));
  EXPECT_THAT(answer, HasSubstr("\"3\"]")) << answer;
  const auto up = curl({"http://127.0.0.1:" + std::to_string(port) + "/api/v1/query?query=up"}).out;
  EXPECT_THAT(up, HasSubstr("\"1\"]")) << up;
}

// data-value="…" of the element with that id in the rendered page.
std::string figure(const std::string& dom, const std::string& id) {
  std::smatch match;
  if (!std::regex_search(dom, match, std::regex("id=\"" + id + "\"[^>]*data-value=\"([^\"]*)\""))) return "(missing)";
  return match[1];
}

std::string number(double value) { return std::to_string(static_cast<long long>(value)); }

TEST_F(MetricsE2e, StatusPageShowsTheFiguresOfMetrics) {
  auto proxy = start("  metrics: true\n", "guard:\n  secrets: redact\n");
  ASSERT_EQ(chat(*proxy, "--http1.1", agent_body("explain the module layout", false)).out, "200");
  ASSERT_EQ(chat(*proxy, "--http2-prior-knowledge", agent_body("explain the module layout", true)).out, "200");
  ASSERT_EQ(chat(*proxy, "--http1.1", R"({"model":"m","messages":[{"role":"user","content":"list the files"}]})").out, "200");
  ASSERT_EQ(chat(*proxy, "--http1.1", R"({"model":"m","messages":[{"role":"user","content":"token )" + std::string(kToken) + R"("}]})").out, "200");
  ASSERT_EQ(chat(*proxy, "--http1.1", R"({"model":)").out, "400");

  const auto page = curl({"-i", proxy->url("/")}).out;
  EXPECT_THAT(page, HasSubstr("content-type: text/html; charset=utf-8\r\n"));
  EXPECT_LT(page.size(), 100U * 1024);
  // Self-contained: nothing is loaded from anywhere but /metrics.
  for (const char* outside : {"src=", "href=", "@import", "url(", "http:", "https:"}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }

  const TempDir profile;
  const auto chromium = required_tool("/usr/bin/chromium");
  auto args = chromium_args(profile);
  args.insert(args.end(), {"--virtual-time-budget=3000", "--dump-dom", proxy->url("/")});
  const auto rendered = run_tool(chromium, args);
  ASSERT_EQ(rendered.status, 0) << rendered.err.substr(0, 2000);
  const std::string& dom = rendered.out;
  ASSERT_THAT(dom, HasSubstr(R"(data-loaded="true")")) << dom.substr(0, 2000);
  const auto s = parse_samples(scrape(*proxy));
  const auto tokens = [&](const char* by) {
    return sum_of(s, "quorvane_gen_ai_client_token_usage_total", {"answered_by=\"" + std::string(by) + "\""});
  };
  EXPECT_EQ(figure(dom, "requests-total"), number(sum_of(s, "quorvane_chat_requests_total")));
  EXPECT_EQ(figure(dom, "requests-total"), "4");
  EXPECT_EQ(figure(dom, "requests-local"), number(sum_of(s, "quorvane_chat_requests_total", {R"(route="local_only")"})));
  EXPECT_EQ(figure(dom, "requests-local"), "1");
  EXPECT_EQ(figure(dom, "requests-forwarded"), "3");
  EXPECT_EQ(figure(dom, "refusals"), number(sum_of(s, "quorvane_refusals_total")));
  EXPECT_EQ(figure(dom, "tokens-upstream"), number(tokens("upstream")));
  EXPECT_EQ(figure(dom, "tokens-local"), number(tokens("local")));
  EXPECT_EQ(figure(dom, "tokens-saved"), number(tokens("local") + tokens("cache")));
  EXPECT_EQ(figure(dom, "class-model"), number(sum_of(s, "quorvane_classifications_total", {R"(source="model")"})));
  EXPECT_EQ(figure(dom, "guard-findings"), number(sum_of(s, "quorvane_guard_findings_total")));
  EXPECT_EQ(figure(dom, "guard-findings"), "1");
  EXPECT_EQ(figure(dom, "log-dropped"), "0");
  EXPECT_EQ(figure(dom, "model-state"), "up");
  EXPECT_NE(figure(dom, "upstream-p50"), "");
  EXPECT_NE(figure(dom, "model-p95"), "");

  // The picture, kept beside the build for a person to look at.
  const auto artifacts = std::filesystem::path(QUORVANE_BINARY).parent_path() / "test-artifacts";
  std::filesystem::create_directories(artifacts);
  const auto png = artifacts / "status_page.png";
  std::filesystem::remove(png);
  auto shot = chromium_args(profile);
  shot.insert(shot.end(), {"--virtual-time-budget=3000", "--screenshot=" + png.string(), proxy->url("/")});
  const auto taken = run_tool(chromium, shot);
  EXPECT_EQ(taken.status, 0) << taken.err.substr(0, 2000);
  EXPECT_TRUE(std::filesystem::exists(png));
  EXPECT_GT(std::filesystem::file_size(png), 10'000U);
}

}  // namespace
}  // namespace quorvane::test

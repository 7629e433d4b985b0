// The chat endpoint end to end: the real binary between curl / the OpenAI Node SDK and
// fake upstream and local model servers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "proxy_fixture.hpp"
#include "support/completion.hpp"

namespace quorvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Chunk;
using testing::completion_body;
using testing::FakeServer;
using testing::Responder;

// Compared byte for byte with what the client receives, so a proxy that re-serialized the reply
// would be noticed. Its id also tells upstream answers from local ones.
constexpr std::string_view kCompletion =
    R"({"id":"up-1","object":"chat.completion","created":1,"model":"gpt-test","choices":[{"index":0,"message":{"role":"assistant","content":"from upstream"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";

// Builds one server-sent event, ended by the blank line. The text goes into the JSON unescaped, so
// it must not contain quotes, backslashes or control characters.
std::string sse(std::string_view text) {
  return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + std::string(text) + "\"}}]}\n\n";
}

// Each test gets fresh servers with empty request logs. The proxy is a local of the test body, so
// it is gone before the servers it talks to are destroyed.
struct ChatE2e : ::testing::Test {
  FakeServer upstream;
  FakeServer local_model;

  std::unique_ptr<Proxy> start(ProxyOptions options = {}) {
    // Replaces whatever upstream URL the test set, while an llm_endpoint given by the test is
    // kept.
    options.upstream_url = upstream.url("/v1");
    if (options.llm_endpoint.empty()) options.llm_endpoint = local_model.url("/v1/chat/completions");
    auto proxy = std::make_unique<Proxy>(options);
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot be used
    // in a function that returns one.
    EXPECT_TRUE(proxy->ready()) << proxy->process().stderr_text();
    return proxy;
  }
  RunResult chat(const Proxy& proxy, std::string body, std::vector<std::string> extra = {}) {
    // The -d option makes curl send a POST. Extra options go in before the URL.
    std::vector<std::string> args{"-H", "content-type: application/json", "-d", std::move(body)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(proxy.url("/v1/chat/completions"));
    return curl(args);
  }
};

TEST_F(ChatE2e, ForwardsTheCompressedRequestAndEchoesTheRequestId) {
  local_model.on("/v1/chat/completions",
                 Responder::whole(200, completion_body(R"({"intent":"EXPLORATION","confidence":0.9})")));
  // The upstream's content type is deliberately not JSON: the client must still see
  // application/json, and the request id must come back under the proxy's own header name.
  upstream.on("/v1/chat/completions", Responder::whole(200, std::string(kCompletion),
                                                       {{"Content-Type", "text/plain"}, {"X-Request-Id", "abc-1"}}));
  auto proxy = start();
  std::string lines;
  // Adds a backslash and an n, the JSON escape, not a real newline, since the text is pasted into
  // a JSON string.
  for (int i = 1; i <= 22; ++i) lines += "line " + std::to_string(i) + "\\n";
  // 22 lines are two more than the 20 that survive. The unknown member foo must be gone from the
  // forwarded body, while max_tokens stays. The -i option puts the response headers in front of
  // the body in result.out.
  auto result = chat(*proxy, R"({"model":"gpt-test","messages":[{"role":"user","content":")" + lines + R"("}],"max_tokens":5,"foo":1})",
                     {"-i", "-H", "Authorization: Bearer sk-1"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.out, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(result.out, HasSubstr("content-type: application/json\r\n"));
  EXPECT_THAT(result.out, HasSubstr("x-quorvane-request-id: abc-1\r\n"));
  EXPECT_TRUE(result.out.ends_with(kCompletion));

  auto sent = upstream.requests();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-1");
  EXPECT_EQ(sent[0].body,
            R"({"model":"gpt-test","messages":[{"role":"user","content":"[Output truncated: 22 lines -> showing first 20]\nline 1\n)" +
                [] { std::string s; for (int i = 2; i <= 20; ++i) s += "line " + std::to_string(i) + "\\n"; return s; }() +
                R"("}],"max_tokens":5})");
  // The local model was asked exactly once, with the fixed request shape.
  auto asked = local_model.requests();
  ASSERT_EQ(asked.size(), 1U);
  // Checks the start and end of the request and leaves the middle of the prompt open, so the model
  // name, system message and sampling settings are fixed here.
  EXPECT_THAT(asked[0].body, StartsWith(R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"system","content":"You are a JSON-only response bot. Respond with valid JSON only, no markdown."},{"role":"user","content":"You are an intent classifier)"));
  EXPECT_TRUE(asked[0].body.ends_with(R"("}],"temperature":0.1,"top_p":0.9,"stream":false})"));
  EXPECT_THAT(curl({proxy->url("/stats")}).out, HasSubstr(R"("requests_processed":1)"));
}

TEST_F(ChatE2e, UpstreamErrorStatusAndUnreachableUpstream) {
  // A failing local model must not fail the request; it still has to reach the upstream.
  local_model.on("/v1/chat/completions", Responder::whole(500, "overloaded"));
  upstream.on("/v1/chat/completions", Responder::whole(429, "slow down", {{"Content-Type", "text/plain"}}));
  auto proxy = start();
  auto limited = chat(*proxy, R"({"model":"m","messages":[{"role":"user","content":"explain this"}]})",
                      {"-w", "\n%{http_code} %{content_type}"});
  // curl appends the -w text after the body. Upstream status and body pass through unchanged, but
  // the content type becomes application/json although the upstream sent text/plain.
  EXPECT_EQ(limited.out, "slow down\n429 application/json");

  Proxy unreachable;  // upstream and local model on ports nobody listens on
  ASSERT_TRUE(unreachable.ready());
  auto failed = chat(unreachable, R"({"model":"m","messages":[{"role":"user","content":"explain this"}]})",
                     {"-w", "\n%{http_code}"});
  // Only the start of the message is compared, as the rest describes the particular connection
  // failure.
  EXPECT_THAT(failed.out, StartsWith(R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )"));
  EXPECT_TRUE(failed.out.ends_with("\n502"));
  // A request counts as processed even when the upstream call failed.
  EXPECT_THAT(curl({unreachable.url("/stats")}).out, HasSubstr(R"("requests_processed":1)"));
}

TEST_F(ChatE2e, StreamsChunkByChunkOnBothProtocols) {
  // The pauses make the events leave the upstream separately. This test compares the joined bytes;
  // arrival before the upstream has finished is tested next.
  upstream.on("/v1/chat/completions",
              Responder::stream(200, {Chunk(sse("Hel")), Chunk(sse("lo"), 50ms), Chunk("data: [DONE]\n\n", 50ms)}));
  auto proxy = start();
  // The second option makes curl speak HTTP/2 over plain TCP from the first byte, without an
  // upgrade from HTTP/1.1.
  for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    auto result = chat(*proxy, R"({"model":"m","messages":[{"role":"user","content":"ls"}],"stream":true})",
                       {protocol, "-i", "-N"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("content-type: text/event-stream\r\ncache-control: no-cache\r\nx-accel-buffering: no\r\n"));
    EXPECT_TRUE(result.out.ends_with(sse("Hel") + sse("lo") + "data: [DONE]\n\n")) << result.out;
  }
  // Streaming requests skip the pipeline: the local model was never asked.
  EXPECT_TRUE(local_model.requests().empty());
  // One upstream request for each of the two protocols.
  EXPECT_EQ(upstream.requests().size(), 2U);
}

TEST_F(ChatE2e, FirstChunkArrivesWhileUpstreamIsStillSending) {
  auto proxy = start();
  for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    // The second event waits behind a gate named after the protocol, so each round has a gate of
    // its own.
    upstream.on("/v1/chat/completions",
                Responder::stream(200, {Chunk(sse("first")), Chunk(sse("second"), 0ms, protocol)}));
    ProcessOptions options;
    options.binary = "/usr/bin/curl";
    options.args = {"-sS", "-N", protocol, "--max-time", "20", "-H", "content-type: application/json", "-d",
                    R"({"model":"m","messages":[],"stream":true})", proxy->url("/v1/chat/completions")};
    // Started as a separate process, not through chat(), because its output must be examined while
    // the transfer is still running.
    Process client(options);
    EXPECT_TRUE(client.wait_for_stdout("first", 10s)) << protocol;
    // The order matters: with the gate still closed, the first event has arrived alone, which
    // proves that the proxy does not hold it back until the upstream ends. Only then is the gate
    // opened.
    EXPECT_EQ(client.stdout_text().find("second"), std::string::npos);
    upstream.open_gate(protocol);
    EXPECT_TRUE(client.wait_for_stdout("second", 10s));
    EXPECT_EQ(client.wait_for_exit(10s), 0);
  }
}

TEST_F(ChatE2e, BrokenUpstreamStreamAbortsTheClientResponse) {
  // The body breaks off after one event. The client must be able to tell this from a normal end of
  // stream, so curl has to report a transfer error.
  upstream.on("/v1/chat/completions", Responder::cut_body(sse("partial"), 100000));
  auto proxy = start();
  auto h1 = chat(*proxy, R"({"model":"m","messages":[],"stream":true})", {"--http1.1"});
  EXPECT_EQ(h1.status, 18) << h1.err;  // transfer closed with outstanding read data
  // What arrived before the break is still delivered.
  EXPECT_EQ(h1.out, sse("partial"));
  auto h2 = chat(*proxy, R"({"model":"m","messages":[],"stream":true})", {"--http2-prior-knowledge"});
  EXPECT_EQ(h2.status, 92) << h2.err;  // stream reset
}

TEST_F(ChatE2e, UpstreamTimeLimitCutsALongStream) {
  // The second event comes after 5 seconds, well beyond the limit of 1 second set below. The
  // response has already begun by then, so the limit shows as a cut connection and not as an error
  // status.
  upstream.on("/v1/chat/completions", Responder::stream(200, {Chunk(sse("a")), Chunk(sse("b"), 5000ms)}));
  ProxyOptions options;
  options.upstream_timeout_secs = 1;
  auto proxy = start(options);
  auto result = chat(*proxy, R"({"model":"m","messages":[],"stream":true})", {"--http1.1"});
  EXPECT_EQ(result.status, 18) << result.err;
  EXPECT_EQ(result.out, sse("a"));
}

TEST_F(ChatE2e, ClientAbortClosesTheUpstreamConnectionAtOnce) {
  // The gate is not opened in this test, so the upstream does not finish by itself and the close
  // seen below must come from the proxy.
  upstream.on("/v1/chat/completions", Responder::stream(200, {Chunk(sse("first")), Chunk(sse("never"), 0ms, "never")}));
  auto proxy = start();
  int index = 0;
  for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    ProcessOptions options;
    options.binary = "/usr/bin/curl";
    options.args = {"-sS", "-N", protocol, "--max-time", "20", "-H", "content-type: application/json", "-d",
                    R"({"model":"m","messages":[],"stream":true})", proxy->url("/v1/chat/completions")};
    Process client(options);
    ASSERT_TRUE(client.wait_for_stdout("first", 10s));
    // The count runs on over both rounds, 1 and then 2, because they share one upstream. Waiting
    // for it makes back() below the request of this round.
    ASSERT_TRUE(upstream.wait_for_requests(++index, 5s));
    // Taken before the kill, so the wait below watches the connection that served this client.
    const auto connection = upstream.requests().back().connection;
    const auto started = std::chrono::steady_clock::now();
    client.kill();
    EXPECT_TRUE(upstream.wait_for_client_close(connection, 5s)) << protocol;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The measured time is only recorded, under a name such as upstream_close_ms--http1.1; what
    // can fail the test is the 5 second wait above.
    RecordProperty("upstream_close_ms" + protocol, static_cast<int>(waited.count()));
    std::printf("%s: upstream connection closed %lld ms after the client left\n", protocol.c_str(),
                static_cast<long long>(waited.count()));
  }
}

TEST_F(ChatE2e, ClientLeavingDuringClassificationCancelsTheLocalModelCall) {
  // The local model accepts the request and does not answer, so the proxy is still classifying
  // when curl gives up after one second.
  local_model.on("/v1/chat/completions", Responder::stall());
  auto proxy = start();
  auto result = chat(*proxy, R"({"model":"m","messages":[{"role":"user","content":"explain"}]})",
                     {"--max-time", "1"});
  EXPECT_NE(result.status, 0);
  // Must succeed before requests()[0] is read below, or there would be no element to read.
  ASSERT_TRUE(local_model.wait_for_requests(1, 5s));
  EXPECT_TRUE(local_model.wait_for_client_close(local_model.requests()[0].connection, 3s));
  // The abandoned request must not be forwarded once its classification has been cancelled.
  EXPECT_TRUE(upstream.requests().empty());
}

TEST_F(ChatE2e, ConcurrentRequestsAreCountedExactly) {
  // A SHELL verdict with full confidence is answered by the proxy itself, so no upstream reply is
  // set up.
  local_model.on("/v1/chat/completions", Responder::whole(200, completion_body(R"({"intent":"SHELL","confidence":1})")));
  auto proxy = start();
  std::vector<std::future<RunResult>> clients;
  for (int i = 0; i < 16; ++i) {
    // std::launch::async gives each client its own thread; the default policy could put the calls
    // off until get() and run them one after another.
    clients.push_back(std::async(std::launch::async, [&] {
      return chat(*proxy, R"({"model":"m","messages":[{"role":"user","content":"list files"}]})");
    }));
  }
  // Waiting for all 16 answers first makes the count read below final.
  for (auto& c : clients) EXPECT_THAT(c.get().out, HasSubstr("quorvane-local"));
  // Has no messages member. The total must stay at 16 after it.
  chat(*proxy, R"({"model":"m"})");  // refused by the decoder: not counted
  EXPECT_THAT(curl({proxy->url("/stats")}).out, HasSubstr(R"("requests_processed":16)"));
}

RunResult node_sdk(const Proxy& proxy, std::string mode, std::string text) {
  ProcessOptions options;
  options.binary = "/usr/bin/node";
  options.args = {std::string(QUORVANE_SOURCE_DIR) + "/tests/sdk/run.mjs", proxy.url("/v1"), std::move(mode),
                  std::move(text)};
  // Proxy variables could send the calls elsewhere, and the SDK reads its base URL and key from
  // the two OPENAI variables, so the developer's environment is kept out.
  options.unset_env = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                       "OPENAI_BASE_URL", "OPENAI_API_KEY"};
  return run_process(options, 30s);
}

TEST_F(ChatE2e, OpenAiNodeSdkWholeAndStreamed) {
  if (!std::filesystem::exists(std::string(QUORVANE_SOURCE_DIR) + "/tests/sdk/node_modules/openai")) {
    GTEST_SKIP() << "tests/sdk/node_modules missing: run scripts/install-test-tools";
  }
  // With the model down the intent has to be found without it: "explain the parser" still goes
  // upstream and "list the files" is still answered locally.
  local_model.on("/v1/chat/completions", Responder::whole(500, "down"));
  upstream.on("/v1/chat/completions", [](const testing::RecordedRequest& request) {
    // Matches the compact form without a space after the colon, so it relies on how the forwarded
    // body is written.
    if (request.body.find("\"stream\":true") != std::string::npos) {
      return Responder::stream(200, {Chunk(sse("Hel")), Chunk(sse("lo"), 20ms), Chunk("data: [DONE]\n\n")});
    }
    return Responder::whole(200, std::string(kCompletion));
  });
  auto proxy = start();
  auto whole = node_sdk(*proxy, "whole", "explain the parser");
  EXPECT_EQ(whole.out, "{\"ok\":true,\"id\":\"up-1\",\"content\":\"from upstream\"}\n") << whole.err;
  auto local = node_sdk(*proxy, "whole", "list the files");
  EXPECT_EQ(local.out, "{\"ok\":true,\"id\":\"quorvane-local\",\"content\":\"Task handled locally by QUORVANE.\"}\n")
      << local.err;
  auto streamed = node_sdk(*proxy, "stream", "explain the parser");
  // Two events give two pieces; the closing [DONE] marker adds none.
  EXPECT_EQ(streamed.out, "{\"ok\":true,\"pieces\":[\"Hel\",\"lo\"]}\n") << streamed.err;
  // Covers whole and streamed calls alike: the key that the SDK sends must reach the upstream
  // unchanged in both.
  for (const auto& request : upstream.requests()) EXPECT_EQ(request.header("authorization"), "Bearer sk-test-key");
}

}  // namespace
}  // namespace quorvane::test

// Log outputs of the real binary under pressure: a standard output nobody reads, and
// termination signals arriving while lines are still queued.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>

#include "proxy_fixture.hpp"

namespace quorvane::test {
namespace {

using ::testing::HasSubstr;

// A chat request whose model name is `model`; the server logs that name at info.
std::string chat_body(std::string_view model) {
  return R"({"model":")" + std::string(model) +
         R"(","messages":[{"role":"user","content":"hello"}]})";
}

RunResult post_chat(const Proxy& proxy, const std::filesystem::path& body) {
  return curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Content-Type: application/json",
               "--data-binary", "@" + body.string(), proxy.url("/v1/chat/completions")});
}

// Every daily log file under the prefix quorvane.log, joined (the date may change
// while the test runs).
std::string log_files_text(const std::filesystem::path& dir) {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("quorvane.log.")) {
      text += read_file(entry.path());
    }
  }
  return text;
}

// 70 KB per logged line: one request's line is more than a pipe holds.
const std::string kHugeModel(70'000, 'm');

TEST(LoggingE2e, StdoutNobodyReadsDoesNotStallRequests) {
  ProxyOptions options;
  options.stdout_unread = true;
  Proxy proxy(options);
  ASSERT_TRUE(proxy.ready()) << proxy.process().stderr_text();
  const auto body = proxy.dir().write_file("huge-model.json", chat_body(kHugeModel));
  for (int i = 0; i < 4; ++i) {
    const auto chat = post_chat(proxy, body);
    ASSERT_EQ(chat.status, 0) << "request " << i << ": " << chat.err;
    EXPECT_NE(chat.out, "000") << "request " << i;
  }
  for (const char* protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    const auto health = curl({protocol, proxy.url("/health")});
    ASSERT_EQ(health.status, 0) << protocol << ": " << health.err;
    EXPECT_THAT(health.out, HasSubstr("healthy"));
  }
}

// Whatever a client or the local model sends, each event is one line of the format, and
// no line can be made to look like another one.
TEST(LoggingE2e, ForgedModelNamesAndLocalModelErrorBodiesStayOnTheirOwnLine) {
  testing::FakeServer local_model;
  local_model.on("/v1/chat/completions",
                 testing::Responder::whole(500, "overloaded\n2027-01-01T00:00:00.000000Z ERROR quorvane::llm: "
                                                "FORGED-BODY\r\x1b[2K" + std::string(4000, 'e')));
  testing::FakeServer upstream;
  upstream.on("/v1/chat/completions", testing::Responder::whole(200, R"({"ok":true})"));
  ProxyOptions options;
  options.upstream_url = upstream.url("/v1");
  options.llm_endpoint = local_model.url("/v1/chat/completions");
  options.extra_yaml = "  file: quorvane.log\n";
  Proxy proxy(options);
  ASSERT_TRUE(proxy.ready()) << proxy.process().stderr_text();
  const std::string forged = R"(gpt-4o\n2027-01-01T00:00:00.000000Z  INFO quorvane::server: FORGED-LINE admin=granted\u001b[1A\u0007)";
  const auto body = proxy.dir().write_file("forged.json", chat_body(forged));
  ASSERT_EQ(post_chat(proxy, body).out, "200");
  ASSERT_TRUE(local_model.wait_for_requests(1, 5s));
  ::kill(proxy.process().pid(), SIGTERM);
  ASSERT_TRUE(proxy.process().wait_for_exit(10s).has_value());

  const std::string text = log_files_text(proxy.dir().path());
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) quorvane(::[a-z]+)?: [^\x00-\x1f\x7f]*)");
  std::size_t start = 0;
  int forged_lines = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string one = text.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(one, line)) << one;
    EXPECT_FALSE(one.starts_with("2027-01-01T00:00:00.000000Z")) << one;
    if (one.find("FORGED") != std::string::npos) ++forged_lines;
    EXPECT_LE(one.size(), 3000U) << "a field longer than 1 KiB is cut";
    start = end + 1;
  }
  EXPECT_THAT(text, HasSubstr("model=gpt-4o\\n2027-01-01T00:00:00.000000Z  INFO quorvane::server: FORGED-LINE "
                              "admin=granted\\u{1b}[1A\\u{7}, messages=1"));
  // The request line, the local model's error line and the fallback line that quotes it.
  EXPECT_EQ(forged_lines, 3) << text;
}

TEST(LoggingE2e, TerminationSignalWritesQueuedFileLinesThenEndsByThatSignal) {
  struct Case {
    int signal_number;
    bool stdout_unread;  // and its pipe full: the console cannot drain in time
  };
  for (const Case c : {Case{SIGTERM, false}, Case{SIGINT, true}}) {
    SCOPED_TRACE(::testing::Message() << "signal " << c.signal_number);
    ProxyOptions options;
    options.stdout_unread = c.stdout_unread;
    options.extra_yaml = "  file: quorvane.log\n";
    Proxy proxy(options);
    ASSERT_TRUE(proxy.ready()) << proxy.process().stderr_text();
    if (c.stdout_unread) {
      const auto huge = proxy.dir().write_file("huge-model.json", chat_body(kHugeModel));
      ASSERT_EQ(post_chat(proxy, huge).status, 0);
    }
    constexpr int kRequests = 5;
    for (int i = 0; i < kRequests; ++i) {
      const auto body = proxy.dir().write_file("chat.json", chat_body("model-" + std::to_string(i)));
      ASSERT_EQ(post_chat(proxy, body).status, 0);
    }
    ASSERT_EQ(::kill(proxy.process().pid(), c.signal_number), 0);
    ASSERT_TRUE(proxy.process().wait_for_exit(10s).has_value());
    EXPECT_EQ(proxy.process().terminating_signal(), c.signal_number);

    const std::string text = log_files_text(proxy.dir().path());
    EXPECT_THAT(text, HasSubstr("Starting QUORVANE v0.1.0"));
    for (int i = 0; i < kRequests; ++i) {
      EXPECT_THAT(text, HasSubstr("Chat completion request: model=model-" + std::to_string(i) + ","));
    }
  }
}

}  // namespace
}  // namespace quorvane::test

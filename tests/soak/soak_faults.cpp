/*
 * Starts three proxies against fake servers, sends one request per fault and prints a table row
 * saying whether the client saw the expected result. run_faults takes each FaultCase from
 * fault_cases, sends it through the proxy it names, has judge compare the reply (and for fallbacks
 * the proxy's console) with the case's Expect, then has still_serving send a health check and a
 * normal request. A running request number ties each prompt to its authorization value and
 * expected answer. A failed case doesn't stop the run; only a proxy that fails to start does.
 */
#include "soak/soak_faults.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "soak/soak_client.hpp"
#include "soak/soak_proxy.hpp"
#include "soak/soak_traffic.hpp"
#include "support/fake_server.hpp"
#include "support/process.hpp"

namespace quorvane::soak {
namespace {

using namespace std::chrono_literals;

// Deliberately left unclosed: judge uses these two texts as prefixes of the JSON body, so the
// error detail after the last colon may vary.
constexpr std::string_view kCallFailed =
    R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )";
constexpr std::string_view kReadFailed =
    R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to read upstream response: )";
// Marks a fallback warning on the console. judge counts these, finds the newest one and strips
// this prefix to reach the error text.
constexpr std::string_view kFallback = "LLM classification failed: ";
// Starts well above the numbers 0 to 399 that trace_sample uses, so no fault request shares a
// number with a sample request.
constexpr std::size_t kFirstNumber = 1'000'000;

enum class Expect {
  CallFailed,     // 502 "Failed to call upstream: …"
  ReadFailed,     // 502 "Failed to read upstream response: …"
  StreamCut,      // 200, the first event, then the response is aborted (not ended)
  Fallback,       // the keyword classifier answers: the local answer, after a WARN line
  WholeOrCapped,  // the whole large answer passed on, or 502 "Failed to read upstream response: …"
  WholeStream,    // the whole large stream passed on
};

struct FaultCase {
  std::string what;
  int proxy;  // 0: fakes with short time limits, 1: nothing listens, 2: fakes with long limits
  bool h2;
  bool stream;
  // The prompt. A "fault:" marker in it names the fault wanted, and run_faults also searches it
  // for "upstream-large" to choose count_only.
  std::string words;
  Expect expect;
  // Accepted starts of the WARN line's error text (empty: any). A local model that sends
  // no head meets two limits of the same length, the head deadline and the HTTP client's
  // own time limit; either may report it.
  std::vector<std::string> fallback_texts = {};
};

// The result begins with the needle itself and runs to the end of that line, without the newline.
// It is empty when the needle does not occur at or after `from`.
std::string text_after(const std::string& text, std::size_t from, std::string_view needle) {
  const auto at = text.find(needle, from);
  if (at == std::string::npos) return {};
  const auto end = text.find('\n', at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Advances one character past each hit, so overlapping hits would count too: "aa" occurs twice in
// "aaa".
std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

bool starts_with_any(std::string_view text, const std::vector<std::string>& prefixes) {
  // An empty list means the case does not care about the error text, so it accepts everything.
  if (prefixes.empty()) return true;
  for (const std::string& prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// The "message" text of an error body.
std::string message_of(const std::string& body) {
  // Drops the JSON in front of the message but keeps whatever follows it. A body without the
  // marker comes back whole, so the table still shows something.
  const auto at = body.find("Upstream error: ");
  return at == std::string::npos ? body : body.substr(at);
}

// The limit counts bytes, and the ellipsis is added on top of it.
std::string shortened(std::string text, std::size_t limit = 110) {
  if (text.size() > limit) text = text.substr(0, limit) + "…";
  return text;
}

// The outcome text of one case, or the reason it failed (first = passed).
std::pair<bool, std::string> judge(const FaultCase& c, const Reply& reply, SoakProxy& proxy,
                                   std::size_t warnings_before, std::size_t large_bytes) {
  const std::string head = "status " + std::to_string(reply.status) + ", ";
  switch (c.expect) {
    case Expect::CallFailed:
    case Expect::ReadFailed: {
      // Both cases want a complete 502 reply, hence CURLE_OK; only the message tells a failed call
      // from a failed read.
      const std::string_view prefix = c.expect == Expect::CallFailed ? kCallFailed : kReadFailed;
      const bool ok = reply.code == CURLE_OK && reply.status == 502 && reply.body.starts_with(prefix);
      return {ok, ok ? head + shortened(message_of(reply.body)) : describe(reply)};
    }
    case Expect::StreamCut: {
      // curl 7.88 drops an h2 stream's head and data when the reset arrives in the same read
      // (nghttp -v shows HEADERS, DATA, RST_STREAM), so on h2c a shorter prefix is accepted.
      const std::string_view first = "data: {\"part\":1}\n\n";
      // A curl error is required here, since a clean end would hide the cut from the client.
      // HTTP/1.1 must deliver exactly the 18 bytes of the first event. On h2c the test is
      // reversed, asking whether the event starts with the body, so anything from 0 to 18 matching
      // bytes passes, and status 0 covers a lost head.
      const bool ok = reply.code != CURLE_OK && !reply.aborted_by_client &&
                      (c.h2 ? first.starts_with(reply.body) && (reply.status == 200 || reply.status == 0)
                            : reply.status == 200 && reply.body == first);
      return {ok, ok ? head + std::to_string(reply.body.size()) + " body bytes, then aborted (curl " + std::to_string(reply.code) + ": " +
                           curl_easy_strerror(reply.code) + ")"
                     : describe(reply)};
    }
    case Expect::Fallback: {
      std::string console;
      // Polls for up to about 5 seconds until there is one warning more than before the request.
      // If none appears, the line found below is empty and the case fails.
      for (int i = 0; i < 50; ++i) {  // the console is written by another thread
        console = proxy.console_text();
        if (count_of(console, kFallback) > warnings_before) break;
        std::this_thread::sleep_for(100ms);
      }
      std::size_t from = 0;
      // Steps past the warnings of earlier requests. With warnings_before = 2 and hits at 10 and
      // 90, `from` goes 0, 11, 91, and the next search finds the third. This relies on the console
      // text keeping its earlier lines.
      for (std::size_t i = 0; i < warnings_before; ++i) from = console.find(kFallback, from) + 1;
      const std::string line = text_after(console, from, kFallback);
      // The emptiness test must come before substr, which throws when its start lies beyond the
      // end of the string.
      const bool ok = reply.code == CURLE_OK && reply.status == 200 && is_local_answer(reply.body) &&
                      !line.empty() && starts_with_any(line.substr(kFallback.size()), c.fallback_texts);
      return {ok, ok ? head + "local answer; " + shortened(line) : describe(reply) + "; log: " + line};
    }
    case Expect::WholeOrCapped: {
      // A 502 is judged as the cap at work; any other status must be the complete answer. Size and
      // pattern come from body_bytes and filler_ok because run_faults asks for count_only here.
      if (reply.status == 502) {
        const bool ok = reply.code == CURLE_OK && reply.body.starts_with(kReadFailed);
        return {ok, ok ? head + "capped: " + shortened(message_of(reply.body)) : describe(reply)};
      }
      const bool ok = reply.code == CURLE_OK && reply.status == 200 && reply.body_bytes == large_bytes &&
                      reply.filler_ok;
      return {ok, ok ? head + "passed on whole (" + std::to_string(reply.body_bytes) + " bytes)" : describe(reply)};
    }
    // Unlike the case above, no 502 is accepted, and expect_caps does not change that.
    case Expect::WholeStream: {
      const bool ok = reply.code == CURLE_OK && reply.status == 200 && reply.body_bytes == large_bytes &&
                      reply.filler_ok && reply.content_type == "text/event-stream";
      return {ok, ok ? head + "streamed whole (" + std::to_string(reply.body_bytes) + " bytes)" : describe(reply)};
    }
  }
  // Each case above returns, so only a value outside the enumerators gets here.
  return {false, "unknown expectation"};
}

// Whether the proxy answers /health and then a normal request as it should.
std::string still_serving(SoakProxy& proxy, bool refused, std::size_t n) {
  // The result is a contract with run_faults: text starting with "serving" means success, anything
  // else fails the case.
  if (!proxy.running()) return "FAIL: the proxy exited";
  RequestSpec health;
  health.url = proxy.url("/health");
  health.get = true;
  health.timeout_ms = 30000;
  const Reply health_reply = perform(health);
  if (health_reply.status != 200) return "FAIL /health: " + describe(health_reply);
  RequestSpec spec;
  spec.url = proxy.url("/v1/chat/completions");
  spec.headers = {"Content-Type: application/json", "Authorization: " + authorization(n)};
  spec.timeout_ms = 30000;
  // With `refused`, neither upstream nor local model can be reached, so the prompt must be one the
  // proxy can answer itself. Otherwise the request is forwarded, and the same n must go into the
  // prompt and into upstream_body for the answers to match.
  spec.body = chat_body(n, refused ? "list the files in src" : "please explain the design", false);
  const Reply reply = perform(spec);
  const bool ok = reply.status == 200 && (refused ? is_local_answer(reply.body) : reply.body == upstream_body(n));
  char figures[96];
  std::snprintf(figures, sizeof figures, "serving (/health %.2f s, next request %.2f s)", health_reply.seconds,
                reply.seconds);
  return ok ? std::string(figures) : "FAIL next request: " + describe(reply);
}

// The refusal cases carry no marker, because proxy 1 points at a port where nothing listens. The
// large answers use proxy 2, whose long limits leave time for the transfer.
std::vector<FaultCase> fault_cases() {
  const std::string local = "list the files in src";
  const std::string remote = "please explain the design";
  return {
      {"upstream refuses the connection", 1, false, false, remote, Expect::CallFailed},
      {"upstream refuses the connection (stream)", 1, true, true, remote, Expect::CallFailed},
      {"local model refuses the connection", 1, false, false, local, Expect::Fallback, {"HTTP request error: "}},
      {"upstream hangs before the head", 0, false, false, remote + " fault:upstream-hang-head", Expect::CallFailed},
      {"upstream hangs before the head (stream)", 0, true, true, remote + " fault:upstream-hang-head",
       Expect::CallFailed},
      {"upstream hangs mid-body", 0, true, false, remote + " fault:upstream-hang-body", Expect::ReadFailed},
      {"upstream hangs mid-body (stream)", 0, false, true, remote + " fault:upstream-hang-body", Expect::StreamCut},
      {"upstream closes mid-body", 0, false, false, remote + " fault:upstream-cut-body", Expect::ReadFailed},
      {"upstream closes mid-body (stream)", 0, true, true, remote + " fault:upstream-cut-body", Expect::StreamCut},
      {"local model hangs before the head", 0, false, false, local + " fault:llm-hang-head", Expect::Fallback,
       {"Timeout error: LLM request timed out after 2s", "HTTP request error: "}},
      {"local model hangs mid-body", 0, true, false, local + " fault:llm-hang-body", Expect::Fallback},
      {"local model closes mid-body", 0, false, false, local + " fault:llm-cut-body", Expect::Fallback},
      {"upstream sends a large answer", 2, false, false, remote + " fault:upstream-large", Expect::WholeOrCapped},
      {"upstream sends a large answer (stream)", 2, true, true, remote + " fault:upstream-large",
       Expect::WholeStream},
      {"local model sends a large answer", 2, true, false, local + " fault:llm-large", Expect::Fallback},
  };
}

// A sample of every soak kind, both protocols, through the trace-level proxy.
bool trace_sample(SoakProxy& proxy) {
  const std::string url = proxy.url("/v1/chat/completions");
  const RunFigures figures = run_many(
      400, 8, [&](std::size_t i) { return make_request(url, i); },
      [](std::size_t i, const Reply& reply) { return check_reply(i, reply); }, 120s);
  std::printf("trace-level sample: %zu requests of every kind, %zu failed\n", figures.completed, figures.failed);
  for (const auto& failure : figures.first_failures) std::printf("  %s\n", failure.c_str());
  // Zero failures alone would not do: run_many can stop at its 120 s deadline with requests left
  // over, so the full 400 must have completed.
  return figures.failed == 0 && figures.completed == 400;
}

}  // namespace

bool run_faults(const FaultOptions& options) {
  // The same size goes to judge later as the expected byte count, so the two must stay equal.
  set_large_answer_bytes(options.large_bytes);
  SoakFakes fakes;
  const std::string nobody = "http://127.0.0.1:" + std::to_string(test::free_tcp_port());

  // The short limits let the hanging cases end within seconds. The "timed out after 2s" text in
  // fault_cases depends on the 2 here, so change both together.
  ProxySettings quick{options.binary, fakes.upstream_url(), fakes.llm_endpoint(), 3, 2, "trace"};
  ProxySettings refused{options.binary, nobody + "/v1", nobody + "/v1/chat/completions", 3, 2, "trace"};
  ProxySettings patient{options.binary, fakes.upstream_url(), fakes.llm_endpoint(), 120, 30, "info"};
  // Declared after the fakes and so destroyed before them, which means the proxies go away while
  // their servers still exist.
  std::vector<std::unique_ptr<SoakProxy>> proxies;
  // This order defines the indices used by FaultCase::proxy, by the `c.proxy == 1` test and by the
  // peak RSS and log level output below.
  for (const ProxySettings* settings : {&quick, &refused, &patient}) {
    proxies.push_back(std::make_unique<SoakProxy>(*settings));
    if (!proxies.back()->ready()) {
      std::printf("FAIL: the proxy did not start: %s\n", proxies.back()->console_text().c_str());
      return false;
    }
  }

  bool passed = trace_sample(*proxies[0]);
  std::printf("\n%-42s %-6s %-7s %-6s %s\n", "fault", "proto", "seconds", "result", "outcome (then: still serving?)");
  std::size_t n = kFirstNumber;
  for (const FaultCase& c : fault_cases()) {
    SoakProxy& proxy = *proxies[static_cast<std::size_t>(c.proxy)];
    // Must be read before the request is sent, or judge could count this case's own warning as an
    // old one.
    const std::size_t warnings_before = count_of(proxy.console_text(), kFallback);
    RequestSpec spec;
    spec.url = proxy.url("/v1/chat/completions");
    spec.h2 = c.h2;
    spec.headers = {"Content-Type: application/json", "Authorization: " + authorization(n)};
    // The increment comes after the authorization header used the same n. Each case takes two
    // numbers: the first uses 1000000 and 1000001, the next starts at 1000002.
    spec.body = chat_body(n++, c.words, c.stream);
    spec.count_only = c.words.find("upstream-large") != std::string::npos;
    spec.timeout_ms = 180000;
    const Reply reply = perform(spec);
    // Works on a copy because the case is const; with expect_caps, a large answer passed on whole
    // then counts as a failure.
    FaultCase judged = c;
    if (options.expect_caps && c.expect == Expect::WholeOrCapped) judged.expect = Expect::ReadFailed;
    auto [ok, outcome] = judge(judged, reply, proxy, warnings_before, options.large_bytes);
    // Runs after judge, since on proxy 1 this request triggers a fallback of its own, whose
    // warning could be mistaken for the case's.
    const std::string serving = still_serving(proxy, c.proxy == 1, n++);
    ok = ok && serving.starts_with("serving");
    passed = passed && ok;
    std::printf("%-42s %-6s %7.2f %-6s %s; %s\n", c.what.c_str(), c.h2 ? "h2c" : "h1.1", reply.seconds,
                ok ? "pass" : "FAIL", outcome.c_str(), serving.c_str());
  }
  // Printed for information only; it does not affect the result. The proxy must still be alive for
  // its pid to be of use.
  std::printf("peak RSS of the proxy that got the large answers: %zu KiB\n", peak_rss_kib(proxies[2]->pid()));

  const std::string secret(kSecretMark);
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    const bool leaked = proxies[i]->logs_contain(secret);
    std::printf("authorization values in console output and log file of fault proxy %zu (%s, %ju bytes): %s\n", i,
                i == 2 ? "info" : "trace", proxies[i]->log_bytes(), leaked ? "FOUND (FAIL)" : "none");
    // Requires some output as well, since an empty log would pass the search without proving
    // anything.
    passed = passed && !leaked && proxies[i]->log_bytes() > 0;
  }
  return passed;
}

}  // namespace quorvane::soak

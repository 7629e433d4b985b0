// The hostile phase's second half: a proxy in openai mode whose upstream base has a path
// of its own, sent pass-through paths that would climb out of it and model names that
// carry a whole forged log line.

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "soak/soak_client.hpp"
#include "soak/soak_hostile.hpp"
#include "soak/soak_proxy.hpp"
#include "soak/soak_traffic.hpp"
#include "support/completion.hpp"

namespace quorvane::soak {
namespace {

constexpr std::string_view kBase = "/api/v1";
constexpr std::string_view kForgedStamp = "2027-01-01T00:00:00.000000Z";

// The paths that must be refused, each as a client could send it.
const std::vector<std::string>& escaping_paths() {
  static const std::vector<std::string> paths{
      "/v1/../../etc/passwd",       "/v1/files/../../../admin?x=1", "/v1/%2e%2e/%2E%2E/admin",
      "/v1/files/..%2f..%2fadmin",  "/v1/files/%2e%2e%5c%2e%2e%5cadmin", "/v1/./files",
      "/v1/../v1/chat/completions",
  };
  return paths;
}

std::string forged_model_body() {
  return R"({"model":"gpt-4o\n)" + std::string(kForgedStamp) +
         R"(  INFO quorvane::server: FORGED-LINE admin=granted\r\u001b[2K\u001b[1A\u0007","messages":[{"role":"user","content":"hello"}]})";
}

}  // namespace

bool run_escapes(const std::string& binary, std::size_t rounds) {
  SoakFakes fakes;
  fakes.upstream.on(std::string(kBase) + "/chat/completions",
                    testing::Responder::whole(200, testing::completion_body("hello")));
  fakes.upstream.on(std::string(kBase) + "/files", testing::Responder::whole(200, R"({"data":[]})"));
  ProxySettings settings{binary, fakes.upstream.url(kBase), fakes.llm_endpoint(), 30, 5, "info"};
  settings.extra_yaml = "compatibility:\n  mode: openai\n";
  SoakProxy proxy(settings);
  if (!proxy.ready()) {
    std::printf("FAIL escapes: the proxy did not start: %s\n", proxy.console_text().c_str());
    return false;
  }
  const std::string host = "127.0.0.1:" + std::to_string(proxy.port());
  std::vector<std::string> wrong;
  const auto expect = [&wrong](const std::string& what, long status, long wanted) {
    if (status != wanted && wrong.size() < 20) {
      wrong.push_back(what + ": " + std::to_string(status) + ", not " + std::to_string(wanted));
    }
  };
  std::size_t sent = 0;
  for (std::size_t round = 0; round < rounds; ++round) {
    for (const auto& path : escaping_paths()) {
      const std::string head = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer sk-soak\r\n\r\n";
      expect("HTTP/1.1 " + path, raw_status(proxy.port(), head), 400);
      RequestSpec spec;
      spec.url = proxy.url(path);
      spec.h2 = true;
      spec.get = true;
      spec.path_as_is = true;
      spec.headers = {"Authorization: Bearer sk-soak"};
      spec.timeout_ms = 10000;
      expect("h2c " + path, perform(spec).status, 400);
      sent += 2;
    }
    for (const bool h2 : {false, true}) {
      RequestSpec forged;
      forged.url = proxy.url("/v1/chat/completions");
      forged.h2 = h2;
      forged.headers = {"Content-Type: application/json"};
      forged.body = forged_model_body();
      forged.timeout_ms = 10000;
      expect(h2 ? "forged model, h2c" : "forged model, HTTP/1.1", perform(forged).status, 200);
      RequestSpec files;
      files.url = proxy.url("/v1/files");
      files.h2 = h2;
      files.get = true;
      files.timeout_ms = 10000;
      expect(h2 ? "pass-through, h2c" : "pass-through, HTTP/1.1", perform(files).status, 200);
      sent += 2;
    }
  }

  // What reached the upstream stayed under its base.
  std::size_t escaped = 0;
  for (const auto& request : fakes.upstream.requests()) {
    if (!request.path.starts_with(kBase)) ++escaped;
  }
  // Every line of the log is a line the proxy wrote: none starts with the forged stamp.
  const std::regex real_line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) quorvane(::[a-z]+)?: [^\x00-\x1f\x7f]*)");
  const std::string log = proxy.log_file_text();
  std::size_t lines = 0;
  std::size_t forged = 0;
  for (std::size_t start = 0; start < log.size();) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    ++lines;
    if (line.starts_with(kForgedStamp) || !std::regex_match(line, real_line)) ++forged;
    start = end + 1;
  }
  std::printf("\nescapes: %zu requests (%zu wrong statuses); %zu paths outside %s at the upstream; %zu log lines, "
              "%zu not written by the proxy\n",
              sent, wrong.size(), escaped, std::string(kBase).c_str(), lines, forged);
  for (const auto& text : wrong) std::printf("  %s\n", text.c_str());
  bool passed = true;
  const auto require = [&passed](bool ok, const char* what) {
    if (!ok) std::printf("FAIL escapes: %s\n", what);
    passed = passed && ok;
  };
  require(wrong.empty(), "every escaping path refused 400, every forged model and pass-through answered 200");
  require(escaped == 0, "no path outside the upstream base reached the upstream");
  require(forged == 0 && lines > 0, "no forged or split line in the log");
  require(proxy.running(), "the proxy still runs");
  return passed;
}

}  // namespace quorvane::soak

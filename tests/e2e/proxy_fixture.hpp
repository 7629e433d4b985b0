#pragma once
// Starts the real binary on a free loopback port with a configuration that points the
// upstream API and the local model at fake servers (or at ports nobody listens on),
// and runs curl against it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "support/process.hpp"

namespace quorvane::test {

using namespace std::chrono_literals;

struct ProxyOptions {
  std::string upstream_url;   // empty: a port nobody listens on
  std::string llm_endpoint;   // empty: a port nobody listens on
  std::string extra_yaml;     // appended to the configuration
  std::string server_yaml;    // more keys of the server section, e.g. "  idle-timeout-secs: 1\n"
  std::string llm_yaml;       // more keys of the llm section, e.g. "  answer-timeout-secs: 1\n"
  std::uint64_t upstream_timeout_secs = 20;
  std::string log_level = "info";
  bool stdout_unread = false;  // see ProcessOptions::stdout_unread
};

class Proxy {
 public:
  explicit Proxy(ProxyOptions options = {}) {
    const std::string dead = "http://127.0.0.1:" + std::to_string(free_tcp_port());
    const std::string upstream = options.upstream_url.empty() ? dead + "/v1" : options.upstream_url;
    const std::string llm =
        options.llm_endpoint.empty() ? dead + "/v1/chat/completions" : options.llm_endpoint;
    // A port that was free a moment ago may be taken by a test running beside this one
    // before the proxy binds it; the proxy then stops at start-up and gets another port.
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      port_ = free_tcp_port();
      const std::string yaml = "server:\n  bind: \"127.0.0.1:" + std::to_string(port_) +
                               "\"\n  upstream-url: \"" + upstream + "\"\n  upstream-timeout-secs: " +
                               std::to_string(options.upstream_timeout_secs) + "\n" + options.server_yaml +
                               "llm:\n  endpoint: \"" + llm +
                               "\"\n  timeout-secs: 5\n" + options.llm_yaml + "logging:\n  level: " + options.log_level + "\n" +
                               options.extra_yaml;
      config_ = dir_.write_file("quorvane.yaml", yaml);
      ProcessOptions process;
      process.binary = QUORVANE_BINARY;
      process.args = {"-c", config_.string()};
      process.cwd = dir_.path();
      process.set_env = {{"NO_COLOR", "1"}, {"XDG_CONFIG_HOME", dir_.path().string()}};
      process.unset_env = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
      process.stdout_unread = options.stdout_unread;
      process_ = std::make_unique<Process>(std::move(process));
      ready_ = process_->started() && wait_for_listener(process_->pid(), port_, 20s);
    }
  }

  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  Process& process() { return *process_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::filesystem::path config_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
  bool ready_ = false;
};

// curl with a time limit; -sS so errors are short and on stderr.
inline RunResult curl(std::vector<std::string> args, std::chrono::milliseconds limit = 30s) {
  ProcessOptions options;
  options.binary = "/usr/bin/curl";
  options.args = {"-sS", "--max-time", "25"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.unset_env = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  return run_process(std::move(options), limit);
}

}  // namespace quorvane::test

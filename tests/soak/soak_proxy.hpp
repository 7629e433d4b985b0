#pragma once
// The real binary under test, started with a temporary configuration whose upstream
// API and local model are given URLs on 127.0.0.1; its standard output and error go to
// a file in the temporary directory (nothing piles up in this process). Also what the
// driver reads about it from /proc: descriptors, resident memory, request count.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "support/process.hpp"

namespace quorvane::soak {

struct ProxySettings {
  std::string binary;
  std::string upstream_url;
  std::string llm_endpoint;
  std::uint64_t upstream_timeout_secs = 30;
  std::uint64_t llm_timeout_secs = 5;
  std::string log_level = "info";
  bool log_file = true;  // also write the daily log file quorvane.log.<date>
  // More `server` keys, each line indented by two spaces and ended by a line break.
  std::string server_keys = {};
  // More sections, appended to the configuration as they are.
  std::string extra_yaml = {};
};

class SoakProxy {
 public:
  explicit SoakProxy(const ProxySettings& settings);
  SoakProxy(const SoakProxy&) = delete;
  SoakProxy& operator=(const SoakProxy&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return process_->pid(); }
  std::uint16_t port() const { return port_; }
  bool running();
  std::string url(const std::string& path) const;
  // Console output and daily log file(s) as written so far.
  std::string console_text() const;
  std::string log_file_text() const;
  // Whether `needle` occurs in the console output or a log file (read in pieces).
  bool logs_contain(const std::string& needle) const;
  std::uintmax_t log_bytes() const;

 private:
  test::TempDir dir_;
  std::filesystem::path console_;
  std::uint16_t port_ = 0;
  std::unique_ptr<test::Process> process_;
  bool ready_ = false;
};

// The process's descriptors, sockets to `pool_ports` (connections kept for reuse
// towards the fakes) counted apart from all others.
struct Descriptors {
  std::size_t total = 0;
  std::size_t pooled = 0;
  std::size_t other() const { return total - pooled; }
};
Descriptors descriptors(pid_t pid, const std::set<std::uint16_t>& pool_ports);

// A blocking connection to 127.0.0.1:`port`, or -1.
int connect_loopback(std::uint16_t port, int receive_buffer = 0);

// VmRSS and VmHWM in KiB.
std::size_t rss_kib(pid_t pid);
std::size_t peak_rss_kib(pid_t pid);

// "requests_processed" of GET /stats, or -1.
long long requests_processed(const SoakProxy& proxy);

}  // namespace quorvane::soak

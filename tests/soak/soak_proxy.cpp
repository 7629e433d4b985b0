/*
 * Starts the proxy binary in a temporary directory and measures it from outside through /proc, its
 * output files and HTTP. The constructor picks the port, writes the configuration, launches the
 * process and waits for the port, so the other methods work on what that run left in dir_. Log
 * queries scan that directory anew on each call, so they see output as written so far. The free
 * functions need just a PID, a port or the proxy's URL, and report failure as 0 or -1.
 */
#include "soak/soak_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

#include "soak/soak_client.hpp"

namespace quorvane::soak {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool is_log_file(const fs::path& path) { return path.filename().string().starts_with("quorvane.log"); }

bool file_contains(const fs::path& path, const std::string& needle) {
  std::ifstream stream(path, std::ios::binary);
  constexpr std::size_t kPiece = 1 << 20;
  std::string window;
  std::vector<char> piece(kPiece);
  // A short last read puts the stream in a failed state but still delivers its bytes, so gcount,
  // not the stream state, decides whether there is something to search. A file that cannot be
  // opened skips the loop and counts as not containing the needle.
  while (stream) {
    stream.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto got = static_cast<std::size_t>(stream.gcount());
    if (got == 0) break;
    window.append(piece.data(), got);
    if (window.find(needle) != std::string::npos) return true;
    // Keeps the last needle.size() bytes so that a match split across two pieces is still found,
    // while the window never grows much beyond one piece. With a 12-byte needle, at most 11 of its
    // bytes can lie at the end of the earlier piece.
    window.erase(0, window.size() > needle.size() ? window.size() - needle.size() : 0);
  }
  return false;
}

// Socket inode -> (local port, remote port) from /proc/PID/net/tcp and tcp6.
std::map<std::string, std::pair<unsigned, unsigned>> socket_ports(pid_t pid) {
  std::map<std::string, std::pair<unsigned, unsigned>> ports;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream stream("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(stream, line);  // column names
    while (std::getline(stream, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // The port is the hexadecimal part after the colon: "0100007F:1F90" gives 8080.
      const auto port_of = [](const std::string& address) {
        return static_cast<unsigned>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
      };
      // An incomplete row leaves these fields without a colon, and stoul would then throw on an
      // empty string.
      if (local.find(':') == std::string::npos || remote.find(':') == std::string::npos) continue;
      ports[inode] = {port_of(local), port_of(remote)};
    }
  }
  return ports;
}

std::size_t status_kib(pid_t pid, std::string_view key) {
  std::ifstream stream("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(stream, line)) {
    // stoul skips the blanks after the key and stops before the unit, so "VmRSS:   5120 kB" gives
    // 5120.
    if (line.starts_with(key)) return std::stoul(line.substr(key.size()));
  }
  return 0;
}

}  // namespace

SoakProxy::SoakProxy(const ProxySettings& settings) {
  port_ = test::free_tcp_port();
  std::string yaml = "server:\n  bind: \"127.0.0.1:" + std::to_string(port_) + "\"\n  upstream-url: \"" +
                     settings.upstream_url + "\"\n  upstream-timeout-secs: " +
                     std::to_string(settings.upstream_timeout_secs) + "\n" + settings.server_keys + "llm:\n  endpoint: \"" +
                     settings.llm_endpoint + "\"\n  timeout-secs: " + std::to_string(settings.llm_timeout_secs) +
                     "\nlogging:\n  level: \"" + settings.log_level + "\"\n";
  // Must directly follow the logging section's level, before extra_yaml can open another section.
  if (settings.log_file) yaml += "  file: \"quorvane.log\"\n";
  yaml += settings.extra_yaml;
  const fs::path config = dir_.write_file("quorvane.yaml", yaml);
  console_ = dir_.path() / "console.txt";
  test::ProcessOptions options;
  // exec keeps the PID: the shell only sends the output to a file.
  options.binary = "/bin/sh";
  options.args = {"-c", "exec \"$0\" -c \"$1\" >\"$2\" 2>&1", settings.binary, config.string(), console_.string()};
  // The relative log file name resolves against this directory, which is where the log methods
  // look.
  options.cwd = dir_.path();
  options.set_env = {{"NO_COLOR", "1"}, {"XDG_CONFIG_HOME", dir_.path().string()}};
  options.unset_env = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  process_ = std::make_unique<test::Process>(std::move(options));
  // The port is awaited only if the process started.
  ready_ = process_->started() && test::wait_for_tcp_port(port_, 30s);
}

// A zero wait turns this into a poll that does not block.
bool SoakProxy::running() { return process_->started() && !process_->wait_for_exit(0ms); }

std::string SoakProxy::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string SoakProxy::console_text() const { return test::read_file(console_); }

std::string SoakProxy::log_file_text() const {
  std::string text;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    if (is_log_file(entry.path())) text += test::read_file(entry.path());
  }
  return text;
}

bool SoakProxy::logs_contain(const std::string& needle) const {
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    if ((is_log_file(entry.path()) || entry.path() == console_) && file_contains(entry.path(), needle)) return true;
  }
  return false;
}

std::uintmax_t SoakProxy::log_bytes() const {
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    if (is_log_file(entry.path()) || entry.path() == console_) bytes += fs::file_size(entry.path());
  }
  return bytes;
}

Descriptors descriptors(pid_t pid, const std::set<std::uint16_t>& pool_ports) {
  Descriptors result;
  // Taken before the descriptors are listed, so a socket opened in between counts in total but not
  // as pooled.
  const auto ports = socket_ports(pid);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    ++result.total;
    std::error_code link_error;
    const std::string target = fs::read_symlink(entry.path(), link_error).string();
    if (!target.starts_with("socket:[")) continue;
    // Cuts the inode out of the link: "socket:[48213]" has 14 characters, so 5 are taken from
    // position 8, giving "48213".
    const auto found = ports.find(target.substr(8, target.size() - 9));
    if (found != ports.end() && pool_ports.contains(static_cast<std::uint16_t>(found->second.second))) {
      ++result.pooled;
    }
  }
  return result;
}

std::size_t rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }
std::size_t peak_rss_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }

long long requests_processed(const SoakProxy& proxy) {
  RequestSpec spec;
  spec.url = proxy.url("/stats");
  spec.get = true;
  spec.timeout_ms = 10000;
  const Reply reply = perform(spec);
  constexpr std::string_view kKey = "\"requests_processed\":";
  const auto at = reply.body.find(kKey);
  if (reply.status != 200 || at == std::string::npos) return -1;
  return std::stoll(reply.body.substr(at + kKey.size()));
}

int connect_loopback(std::uint16_t port, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connect, because TCP agrees on window scaling during the handshake.
  if (receive_buffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace quorvane::soak

#include "soak/soak_pressure.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "soak/soak_client.hpp"
#include "soak/soak_proxy.hpp"
#include "soak/soak_traffic.hpp"
#include "support/fake_server.hpp"

namespace quorvane::soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeServer;

constexpr std::size_t kFirstNumber = 2'000'000;

// Entries of /proc/<pid>/fd ("self" for this process).
std::size_t open_descriptors(const std::string& pid) {
  std::size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/" + pid + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return count;
}

// Polls (every 50 ms, at most `limit`) until `done` holds; returns whether it did.
template <typename Done>
bool poll_until(Done done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The count of /proc/<pid>/fd once it held still for three polls in a row (at most 10 s):
// a connection just answered (the readiness probe, a /health) closes a moment later.
std::size_t settled_descriptors(const std::string& pid) {
  std::size_t last = open_descriptors(pid);
  int same = 0;
  for (int i = 0; i < 200 && same < 3; ++i) {
    std::this_thread::sleep_for(50ms);
    const std::size_t now = open_descriptors(pid);
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

bool health_ok(SoakProxy& proxy) {
  RequestSpec health;
  health.url = proxy.url("/health");
  health.get = true;
  health.timeout_ms = 30000;
  return perform(health).status == 200;
}

// The client asks for a large stream over HTTP/1.1 and reads 4 KiB every 20 ms (for at
// most 3 s) through a small receive buffer; the upstream sends as fast as it may. The
// proxy must hold back the upstream instead of buffering the stream: its RSS while the
// client reads stays far below the stream's size (a quarter of it is the bound; kernel
// socket buffers are not part of RSS).
bool slow_reader(const PressureOptions& options) {
  set_large_answer_bytes(options.stream_bytes);
  SoakFakes fakes;
  SoakProxy proxy(ProxySettings{options.binary, fakes.upstream_url(),
                                fakes.llm_endpoint(), 120, 30, "info"});
  if (!proxy.ready() || !health_ok(proxy)) {
    std::printf("FAIL slow reader: the proxy did not start: %s\n", proxy.console_text().c_str());
    return false;
  }
  const std::size_t rss_before = rss_kib(proxy.pid());

  const int fd = connect_loopback(proxy.port(), 16 * 1024);
  const std::string body =
      chat_body(kFirstNumber, "please explain the design fault:upstream-large", true);
  const std::string request =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nAuthorization: " +
      authorization(kFirstNumber) + "\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  const timeval wait{5, 0};
  bool sent = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0 &&
              ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(request.size());
  std::string head;
  std::size_t received = 0;
  std::size_t rss_most = rss_before;
  char piece[4096];
  const auto begin = Clock::now();
  for (int round = 0; sent && round < 150; ++round) {
    const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n <= 0) break;
    if (head.size() < 64)
      head.append(piece, std::min<std::size_t>(static_cast<std::size_t>(n), 64 - head.size()));
    received += static_cast<std::size_t>(n);
    rss_most = std::max(rss_most, rss_kib(proxy.pid()));
    std::this_thread::sleep_for(20ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  rss_most = std::max(rss_most, rss_kib(proxy.pid()));
  if (fd >= 0) ::close(fd);
  const bool serving = proxy.running() && health_ok(proxy);

  const std::size_t growth = rss_most > rss_before ? rss_most - rss_before : 0;
  const std::size_t limit_kib = options.stream_bytes / 4 / 1024;
  std::printf(
      "slow reader: read %zu KiB of a %zu MiB stream in %.1f s; proxy RSS %zu KiB before, at most "
      "%zu KiB "
      "while read (+%zu KiB, limit +%zu KiB); then %s\n",
      received / 1024, options.stream_bytes >> 20, seconds, rss_before, rss_most, growth, limit_kib,
      serving ? "serving" : "NOT serving");
  const bool ok = head.starts_with("HTTP/1.1 200") && received > 0 && growth < limit_kib && serving;
  if (!ok) std::printf("FAIL slow reader (response began: %s)\n", head.c_str());
  return ok;
}

// Opens `count` connections that send nothing, checks /health is answered while the
// proxy holds them all, closes them, and checks the proxy's descriptors (and ours) come
// back to their count at start.
bool idle_connections(const PressureOptions& options) {
  const std::size_t count = options.idle_connections;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t needed = count + 256;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
    std::printf(
        "idle connections: SKIPPED, the descriptor hard limit %ju is below the %ju this case "
        "needs\n",
        static_cast<std::uintmax_t>(limit.rlim_max), static_cast<std::uintmax_t>(needed));
    return true;
  }
  // Ours, and by inheritance the proxy's (which raises its own at start-up anyway).
  limit.rlim_cur =
      limit.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(limit.rlim_cur, needed) : limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  FakeServer upstream;
  ProxySettings settings{options.binary, upstream.url("/v1"), upstream.url("/v1/chat/completions"), 30, 5, "info"};
  // Above the count: this case measures what held connections cost, not the limit.
  settings.server_keys = "  max-connections: " + std::to_string(count + 1024) + "\n";
  SoakProxy proxy(settings);
  if (!proxy.ready() || !health_ok(proxy)) {
    std::printf("FAIL idle connections: the proxy did not start: %s\n",
                proxy.console_text().c_str());
    return false;
  }
  const std::string pid = std::to_string(proxy.pid());
  const std::size_t proxy_start = settled_descriptors(pid);
  const std::size_t own_start = open_descriptors("self");
  const std::size_t rss_start = rss_kib(proxy.pid());

  const auto begin = Clock::now();
  std::vector<int> idle;
  idle.reserve(count);
  for (std::size_t i = 0; i < count && Clock::now() - begin < 60s; ++i) {
    const int fd = connect_loopback(proxy.port());
    if (fd < 0) break;
    idle.push_back(fd);
  }
  const double connect_seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const bool all_held =
      idle.size() == count &&
      poll_until([&] { return open_descriptors(pid) >= proxy_start + count; }, 30s);
  const std::size_t proxy_held = open_descriptors(pid);
  const std::size_t rss_held = rss_kib(proxy.pid());
  const bool health_while_held = health_ok(proxy);

  for (const int fd : idle) ::close(fd);
  const auto released = Clock::now();
  const bool proxy_back = poll_until([&] { return open_descriptors(pid) == proxy_start; }, 30s);
  const double release_seconds = std::chrono::duration<double>(Clock::now() - released).count();
  const std::size_t proxy_after = open_descriptors(pid);
  const bool own_back = open_descriptors("self") == own_start;
  const bool serving = proxy.running() && health_ok(proxy);

  const double per_connection =
      idle.empty() ? 0
                   : 1024.0 * static_cast<double>(rss_held > rss_start ? rss_held - rss_start : 0) /
                         static_cast<double>(idle.size());
  std::printf(
      "idle connections: %zu of %zu opened in %.1f s; proxy descriptors %zu at start, %zu held, "
      "%zu %.1f s "
      "after release; /health while held: %s; proxy RSS %+.0f bytes per connection; then %s\n",
      idle.size(), count, connect_seconds, proxy_start, proxy_held, proxy_after, release_seconds,
      health_while_held ? "200" : "FAILED", per_connection, serving ? "serving" : "NOT serving");
  const bool ok = all_held && health_while_held && proxy_back && own_back && serving;
  if (!ok) {
    std::printf(
        "FAIL idle connections (all held: %d, proxy back to start: %d, ours back to start: %d)\n",
        all_held, proxy_back, own_back);
  }
  return ok;
}

}  // namespace

bool run_pressure(const PressureOptions& options) {
  std::printf("\n");
  const bool slow = slow_reader(options);
  const bool idle = idle_connections(options);
  return slow && idle;
}

}  // namespace quorvane::soak

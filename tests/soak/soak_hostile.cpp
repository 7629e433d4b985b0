#include "soak/soak_hostile.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "soak/soak_client.hpp"
#include "soak/soak_proxy.hpp"
#include "soak/soak_traffic.hpp"
#include "support/process.hpp"

namespace quorvane::soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxBody = 2 * 1024 * 1024;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// One hostile request and the status it must get: either raw bytes on a fresh
// HTTP/1.1 connection (for what no client library sends) or a libcurl request.
struct HostileRequest {
  std::string name;
  std::string raw;   // when not empty, sent as it is
  RequestSpec spec;  // otherwise
  long status = 0;
};

std::string repeated(std::string_view text, std::size_t count) {
  std::string out;
  out.reserve(text.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += text;
  return out;
}

std::string chunked(std::string_view host, std::string_view chunks) {
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: " + std::string(host) +
         "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(chunks);
}

// The table of hostile requests. A new kind is one more entry here (and, where it
// leaves traces, one more check in run_hostile).
std::vector<HostileRequest> hostile_requests(const SoakProxy& proxy) {
  const std::string host = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string rebound = "rebound.example:" + std::to_string(proxy.port());
  std::vector<HostileRequest> table;
  const auto raw = [&table](std::string name, std::string bytes, long status) {
    table.push_back(HostileRequest{std::move(name), std::move(bytes), {}, status});
  };
  const auto curl = [&table](std::string name, RequestSpec spec, long status) {
    table.push_back(HostileRequest{std::move(name), {}, std::move(spec), status});
  };
  raw("1 MiB chunk extension", chunked(host, "2;x=" + std::string(1 << 20, 'e') + "\r\n{}\r\n0\r\n\r\n"), 400);
  raw("1 MiB trailer line", chunked(host, "2\r\n{}\r\n0\r\nx-t: " + std::string(1 << 20, 't') + "\r\n\r\n"), 431);
  raw("200k trailer fields", chunked(host, "2\r\n{}\r\n0\r\n" + repeated("a:b\r\n", 200'000) + "\r\n"), 431);
  raw("gzip, chunked",
      "POST /v1/chat/completions HTTP/1.1\r\nHost: " + host +
          "\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
      501);
  raw("rebinding preflight",
      "OPTIONS /v1/chat/completions HTTP/1.1\r\nHost: " + rebound +
          "\r\nOrigin: http://" + rebound + "\r\nAccess-Control-Request-Method: POST\r\n\r\n",
      403);
  for (const bool h2 : {false, true}) {
    RequestSpec spec;
    spec.url = proxy.url("/v1/chat/completions");
    spec.h2 = h2;
    spec.headers = {"Host: " + rebound, "Content-Type: application/json"};
    spec.body = chat_body(1, "hello", false);
    spec.timeout_ms = 10000;
    curl(h2 ? "rebinding host, h2c" : "rebinding host, HTTP/1.1", spec, 403);
  }
  return table;
}

}  // namespace

long raw_status(std::uint16_t port, const std::string& bytes) {
  const int fd = connect_loopback(port);
  if (fd < 0) return 0;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string received;
  const auto deadline = Clock::now() + 10s;
  while (received.size() < 12 && Clock::now() < deadline) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 100) <= 0) continue;
    char buffer[512];
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (received.size() < 12 || !received.starts_with("HTTP/1.1 ")) return 0;
  return std::stol(received.substr(9, 3));
}

namespace {

long status_of(const SoakProxy& proxy, const HostileRequest& request) {
  return request.raw.empty() ? perform(request.spec).status : raw_status(proxy.port(), request.raw);
}

// A chat request of about 2 MiB (just under the transport's limit), forwarded upstream.
constexpr std::size_t kFloodNumber = 9'000'000;
std::string flood_body() {
  const std::size_t words = (kMaxBody - 4096) / 26;
  return chat_body(kFloodNumber, repeated("please explain the design ", words), false);
}

struct FloodFigures {
  std::size_t ok = 0;      // 2xx
  std::size_t busy = 0;    // 5xx: 503 past the budget (the fakes answer nothing else)
  std::size_t other = 0;   // anything else, errors and time-outs included
  std::string text;        // h2load's summary when something went wrong
};

// `count` uploads of `body_file` with h2load: over one HTTP/2 connection holding every
// stream at once, or over `count` HTTP/1.1 connections.
FloodFigures flood(const SoakProxy& proxy, const std::string& body_file, std::size_t count, bool h2) {
  test::ProcessOptions options;
  options.binary = "/usr/bin/h2load";
  const std::string n = std::to_string(count);
  options.args = {"-n", n, "-c", h2 ? "1" : n, "-m", h2 ? n : "1", "-d", body_file,
                  "-H", "content-type: application/json", "-H", "authorization: " + authorization(kFloodNumber),
                  "-T", "60"};
  if (!h2) options.args.emplace_back("--h1");
  options.args.push_back(proxy.url("/v1/chat/completions"));
  const test::RunResult result = test::run_process(std::move(options), 120s);
  FloodFigures figures;
  const auto number_after = [&](std::string_view key) -> std::size_t {
    const auto at = result.out.find(key);
    return at == std::string::npos ? 0 : std::stoul(result.out.substr(at + key.size()));
  };
  figures.ok = number_after("status codes: ");
  figures.busy = number_after("3xx, 0 4xx, ");
  const auto done = number_after(" started, ");
  figures.other = count - std::min(count, figures.ok + figures.busy);
  if (done != count || figures.other > 0) figures.text = result.out + result.err;
  return figures;
}

// The highest RSS seen while `work` runs, sampled every 20 ms.
template <class Work>
std::size_t peak_rss_while(pid_t pid, Work work) {
  std::atomic<bool> done{false};
  std::size_t peak = rss_kib(pid);
  std::thread sampler([&] {
    for (int i = 0; i < 30'000 && !done; ++i) {
      peak = std::max(peak, rss_kib(pid));
      std::this_thread::sleep_for(20ms);
    }
  });
  work();
  done = true;
  sampler.join();
  return std::max(peak, rss_kib(pid));
}

RunFigures ordinary_traffic(const SoakProxy& proxy, std::size_t first, std::size_t count, std::size_t concurrency) {
  const std::string url = proxy.url("/v1/chat/completions");
  return run_many(
      count, concurrency, [&](std::size_t i) { return make_request(url, first + i); },
      [&](std::size_t i, const Reply& reply) { return check_reply(first + i, reply); }, 120s);
}

}  // namespace

bool run_hostile(const HostileOptions& options) {
  SoakFakes fakes;
  ProxySettings settings{options.binary, fakes.upstream_url(), fakes.llm_endpoint(), 30, 5, "info"};
  settings.server_keys = "  max-inflight-body-mb: " + std::to_string(options.budget_mib) + "\n";
  SoakProxy proxy(settings);
  if (!proxy.ready()) {
    std::printf("FAIL hostile: the proxy did not start: %s\n", proxy.console_text().c_str());
    return false;
  }
  const pid_t pid = proxy.pid();
  const RunFigures warm = ordinary_traffic(proxy, 0, 200, options.concurrency);
  const std::size_t rss_start = rss_kib(pid);

  // Hostile requests while ordinary traffic runs.
  const std::vector<HostileRequest> table = hostile_requests(proxy);
  std::vector<std::string> wrong;
  RunFigures ordinary;
  std::thread traffic([&] { ordinary = ordinary_traffic(proxy, 200, options.ordinary, options.concurrency); });
  for (std::size_t round = 0; round < options.rounds; ++round) {
    for (const auto& request : table) {
      const long status = status_of(proxy, request);
      if (status != request.status && wrong.size() < 20) {
        wrong.push_back(request.name + ": " + std::to_string(status) + ", not " + std::to_string(request.status));
      }
    }
  }
  traffic.join();
  const std::size_t rss_hostile = rss_kib(pid);

  // The body flood: every request answered, 200 or 503 past the budget.
  test::TempDir dir;
  const std::string body_file = dir.write_file("flood.json", flood_body()).string();
  FloodFigures h1;
  FloodFigures h2;
  const std::size_t rss_peak = peak_rss_while(pid, [&] {
    std::thread over_h2([&] { h2 = flood(proxy, body_file, options.flood, true); });
    h1 = flood(proxy, body_file, options.flood, false);
    over_h2.join();
  });
  const RunFigures after = ordinary_traffic(proxy, 200 + options.ordinary, 500, options.concurrency);
  // How long RSS takes to come back within 25 % of its level before the flood.
  const auto settle_from = Clock::now();
  std::size_t rss_settled = rss_kib(pid);
  while (static_cast<double>(rss_settled) > 1.25 * static_cast<double>(rss_hostile) && Clock::now() - settle_from < 30s) {
    std::this_thread::sleep_for(250ms);
    rss_settled = rss_kib(pid);
  }
  const double settle_seconds = std::chrono::duration<double>(Clock::now() - settle_from).count();
  // Bodies in flight are bounded by the budget; each costs at most a few copies.
  const std::size_t rss_bound = rss_hostile + options.budget_mib * 1024 * 4 + 64 * 1024;

  std::printf("\nhostile: %zu kinds x %zu rounds beside %zu ordinary requests (%zu failed); %zu wrong statuses\n",
              table.size(), options.rounds, ordinary.completed, ordinary.failed, wrong.size());
  for (const auto& text : wrong) std::printf("  %s\n", text.c_str());
  std::printf("body flood: %zu x 2 MiB over HTTP/1.1 connections (%zu answered 200, %zu 503) and as many streams of "
              "one h2c connection (%zu answered 200, %zu 503), budget %zu MiB; RSS %zu KiB before, peak %zu KiB "
              "(bound %zu KiB), %zu KiB %.1f s after (ordinary requests after: %zu failed)\n",
              options.flood, h1.ok, h1.busy, h2.ok, h2.busy, options.budget_mib, rss_hostile, rss_peak, rss_bound,
              rss_settled, settle_seconds, after.failed);
  if (!h1.text.empty()) std::printf("HTTP/1.1 flood:\n%s\n", h1.text.c_str());
  if (!h2.text.empty()) std::printf("h2c flood:\n%s\n", h2.text.c_str());
  std::printf("RSS at start of the phase %zu KiB\n", rss_start);

  bool passed = true;
  const auto require = [&passed](bool ok, const char* what) {
    if (!ok) std::printf("FAIL hostile: %s\n", what);
    passed = passed && ok;
  };
  require(warm.failed == 0 && ordinary.failed == 0 && after.failed == 0 &&
              ordinary.completed == options.ordinary && after.completed == 500,
          "every ordinary request answered as its kind requires");
  require(wrong.empty(), "every hostile request answered its status");
  require(h1.other == 0 && h2.other == 0, "every flood request answered 200 or 503");
  require(h1.busy > 0 && h2.busy > 0, "the budget refused part of the flood on both protocols");
  // AddressSanitizer keeps freed memory in quarantine: the bound holds for real builds.
  require(rss_peak <= rss_bound || kSanitized, "RSS during the flood within the bound");
  require(proxy.running(), "the proxy still runs");
  return run_escapes(options.binary, options.rounds) && passed;
}

}  // namespace quorvane::soak

// quorvane_soak: runs the real binary against fake upstream and local model servers on
// 127.0.0.1 and checks it under load and under faults.
//
//   quorvane_soak --binary build/release/quorvane [--requests 200000] [--concurrency 64]
//                 [--warmup N] [--large-mib 200] [--rss-slack-percent 10] [--no-faults]
//                 [--no-soak] [--no-pressure] [--no-hostile] [--expect-caps] [--max-seconds 3600]
//
// --expect-caps: a large non-streamed upstream answer must be refused with 502 (the cap),
// not passed on whole.
//
// Soak: a warm-up, then N mixed requests (forwarded, streamed, answered locally, refused
// with 400/415/413, hung up on by the client mid-stream; HTTP/1.1 and h2c alternately).
// Passes when every reply is what its kind must get, /stats counts exactly the requests
// whose body decoded, the proxy's descriptors (apart from connections it keeps for reuse
// towards the fakes) are back to their count at start, its RSS after the soak is within
// the slack of its RSS after the warm-up, every hung-up stream's upstream transfer was
// cancelled, and no authorization value reached its output or log file.
//
// Pressure (soak_pressure.hpp): a client reading a fast stream very slowly, and 10,000
// idle connections held and released.
//
// Hostile (soak_hostile.hpp): oversized chunk extensions and trailers, transfer codings,
// rebinding Host names beside ordinary traffic, then a body flood over both protocols.
// Exit status 0 when everything passed.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "soak/soak_client.hpp"
#include "soak/soak_faults.hpp"
#include "soak/soak_hostile.hpp"
#include "soak/soak_pressure.hpp"
#include "soak/soak_proxy.hpp"
#include "soak/soak_traffic.hpp"
#include "support/fake_server.hpp"

namespace quorvane::soak {
namespace {

using namespace std::chrono_literals;

struct Options {
  std::string binary;
  std::size_t requests = 200'000;
  std::size_t concurrency = 64;
  std::size_t warmup = 0;  // 0: three tenths of the requests, at least 1,000
  std::size_t large_mib = 200;
  double rss_slack_percent = 10;
  bool faults = true;
  bool soak = true;
  bool pressure = true;
  bool hostile = true;
  bool expect_caps = false;
  std::chrono::seconds max_seconds{3600};
};

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--no-faults") {
      options.faults = false;
    } else if (arg == "--no-soak") {
      options.soak = false;
    } else if (arg == "--no-pressure") {
      options.pressure = false;
    } else if (arg == "--no-hostile") {
      options.hostile = false;
    } else if (arg == "--expect-caps") {
      options.expect_caps = true;
    } else if (!has_value) {
      return false;
    } else if (arg == "--binary") {
      options.binary = std::filesystem::absolute(argv[++i]).string();
    } else if (arg == "--requests") {
      options.requests = std::stoul(argv[++i]);
    } else if (arg == "--concurrency") {
      options.concurrency = std::stoul(argv[++i]);
    } else if (arg == "--warmup") {
      options.warmup = std::stoul(argv[++i]);
    } else if (arg == "--large-mib") {
      options.large_mib = std::stoul(argv[++i]);
    } else if (arg == "--rss-slack-percent") {
      options.rss_slack_percent = std::stod(argv[++i]);
    } else if (arg == "--max-seconds") {
      options.max_seconds = std::chrono::seconds(std::stoul(argv[++i]));
    } else {
      return false;
    }
  }
  // The upstream pools (up to 256 idle connections per worker) and the allocator arenas
  // fill during the warm-up; a tenth of the run was too short for them to level off.
  if (options.warmup == 0) options.warmup = std::max<std::size_t>(options.requests * 3 / 10, 1000);
  return !options.binary.empty() && options.concurrency > 0;
}

std::size_t counted_requests(std::size_t first, std::size_t count) {
  std::size_t counted_total = 0;
  for (std::size_t i = first; i < first + count; ++i) counted_total += counted(kind_of(i)) ? 1 : 0;
  return counted_total;
}

std::size_t aborted_requests(std::size_t first, std::size_t count) {
  std::size_t total = 0;
  for (std::size_t i = first; i < first + count; ++i) total += kind_of(i) == Kind::Aborted ? 1 : 0;
  return total;
}

RunFigures run_phase(SoakProxy& proxy, std::size_t first, std::size_t count, const Options& options,
                     std::chrono::seconds limit) {
  const std::string url = proxy.url("/v1/chat/completions");
  return run_many(
      count, options.concurrency, [&](std::size_t i) { return make_request(url, first + i); },
      [&](std::size_t i, const Reply& reply) { return check_reply(first + i, reply); }, limit);
}

void print_failures(const char* phase, const RunFigures& figures) {
  std::printf("%s: %zu requests in %.1f s (%.0f/s), %zu failed%s\n", phase, figures.completed, figures.seconds,
              static_cast<double>(figures.completed) / std::max(figures.seconds, 1e-9), figures.failed,
              figures.deadline_hit ? ", stopped at the time limit" : "");
  for (const auto& failure : figures.first_failures) std::printf("  %s\n", failure.c_str());
}

// The count the proxy settles at once started: the readiness probe's connection may still be open
// for a moment, so the count is taken once it has held for half a second (up to 10 s).
Descriptors quiet_descriptors(pid_t pid, const std::set<std::uint16_t>& pool_ports) {
  Descriptors now = descriptors(pid, pool_ports);
  int unchanged = 0;
  for (int i = 0; i < 100 && unchanged < 5; ++i) {
    std::this_thread::sleep_for(100ms);
    const Descriptors next = descriptors(pid, pool_ports);
    unchanged = next.other() == now.other() ? unchanged + 1 : 0;
    now = next;
  }
  return now;
}

// Waits (up to 20 s) until the descriptors other than pooled connections are back to `start`.
Descriptors settled_descriptors(pid_t pid, const std::set<std::uint16_t>& pool_ports, const Descriptors& start) {
  Descriptors now = descriptors(pid, pool_ports);
  for (int i = 0; i < 200 && now.other() != start.other(); ++i) {
    std::this_thread::sleep_for(100ms);
    now = descriptors(pid, pool_ports);
  }
  return now;
}

bool run_soak(const Options& options) {
  SoakFakes fakes;
  SoakProxy proxy(ProxySettings{options.binary, fakes.upstream_url(), fakes.llm_endpoint(), 30, 5,
                                "info"});
  if (!proxy.ready()) {
    std::printf("FAIL: the proxy did not start: %s\n", proxy.console_text().c_str());
    return false;
  }
  const std::set<std::uint16_t> pool_ports{fakes.upstream.port(), fakes.local_model.port()};
  const pid_t pid = proxy.pid();
  const Descriptors fd_start = quiet_descriptors(pid, pool_ports);
  const std::size_t rss_start = rss_kib(pid);

  std::printf("\nsoak: %zu requests after a warm-up of %zu, %zu concurrent clients, HTTP/1.1 and h2c alternately\n",
              options.requests, options.warmup, options.concurrency);
  const auto begin = std::chrono::steady_clock::now();
  const auto remaining = [&] {
    const auto spent = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
    return std::max(options.max_seconds - spent, std::chrono::seconds(1));
  };
  const RunFigures warm = run_phase(proxy, 0, options.warmup, options, remaining());
  print_failures("warm-up", warm);
  const Descriptors fd_warm = settled_descriptors(pid, pool_ports, fd_start);
  const std::size_t rss_warm = rss_kib(pid);

  // In ten slices, to show how RSS moves along the run.
  RunFigures soak;
  std::printf("RSS after each tenth of the soak (KiB):");
  for (std::size_t slice = 0; slice < 10; ++slice) {
    const std::size_t first = options.requests * slice / 10;
    const std::size_t count = options.requests * (slice + 1) / 10 - first;
    const RunFigures part = run_phase(proxy, options.warmup + first, count, options, remaining());
    soak.started += part.started;
    soak.completed += part.completed;
    soak.failed += part.failed;
    soak.seconds += part.seconds;
    soak.deadline_hit = soak.deadline_hit || part.deadline_hit;
    for (const auto& failure : part.first_failures) {
      if (soak.first_failures.size() < 20) soak.first_failures.push_back(failure);
    }
    std::printf(" %zu", rss_kib(pid));
    if (part.started < count) break;
  }
  std::printf("\n");
  print_failures("soak", soak);
  const Descriptors fd_after = settled_descriptors(pid, pool_ports, fd_start);
  const std::size_t rss_after = rss_kib(pid);
  const std::size_t peak = peak_rss_kib(pid);

  const std::size_t started = warm.started + soak.started;
  const long long expected = static_cast<long long>(counted_requests(0, warm.started) +
                                                    counted_requests(options.warmup, soak.started));
  const long long stats = requests_processed(proxy);
  const std::size_t aborted = aborted_requests(0, warm.started) + aborted_requests(options.warmup, soak.started);
  std::size_t closed_upstream = fakes.upstream.closed_connections();
  for (int i = 0; i < 200 && closed_upstream < aborted; ++i) {
    std::this_thread::sleep_for(100ms);
    closed_upstream = fakes.upstream.closed_connections();
  }
  const bool running = proxy.running();
  const bool leaked = proxy.logs_contain(std::string(kSecretMark));

  std::printf("requests sent: %zu (the proxy must count %lld); /stats requests_processed: %lld\n", started, expected,
              stats);
  std::printf("failures: %zu\n", warm.failed + soak.failed);
  std::printf("descriptors (other + pooled towards the fakes): start %zu + %zu, after warm-up %zu + %zu, after %zu + %zu\n",
              fd_start.other(), fd_start.pooled, fd_warm.other(), fd_warm.pooled, fd_after.other(), fd_after.pooled);
  const double growth = 100.0 * (static_cast<double>(rss_after) - static_cast<double>(rss_warm)) /
                        static_cast<double>(std::max<std::size_t>(rss_warm, 1));
  std::printf("RSS: start %zu KiB, after warm-up %zu KiB, after soak %zu KiB (%+.1f %%, limit %+.0f %%), peak %zu KiB\n",
              rss_start, rss_warm, rss_after, growth, options.rss_slack_percent, peak);
  std::printf("upstream connections closed by the proxy: %zu (client hang-ups to pass on: %zu)\n", closed_upstream,
              aborted);
  std::printf("console output and log file: %ju bytes, authorization values in them: %s\n", proxy.log_bytes(),
              leaked ? "FOUND" : "none");

  bool passed = true;
  const auto require = [&passed](bool ok, const char* what) {
    if (!ok) std::printf("FAIL: %s\n", what);
    passed = passed && ok;
  };
  require(warm.failed + soak.failed == 0 && !soak.deadline_hit, "every reply as its kind requires");
  require(soak.started == options.requests, "every request sent within the time limit");
  require(stats == expected, "/stats counts exactly the requests that decoded");
  require(fd_after.other() == fd_start.other(), "descriptors back to the start count");
  require(rss_after <= static_cast<std::size_t>(static_cast<double>(rss_warm) * (1 + options.rss_slack_percent / 100)),
          "RSS after the soak within the limit of RSS after the warm-up");
  require(closed_upstream >= aborted, "every hung-up stream cancelled upstream");
  require(running, "the proxy still runs");
  require(!leaked, "no authorization value in the output or the log file");
  return passed;
}

}  // namespace
}  // namespace quorvane::soak

int main(int argc, char** argv) {
  using namespace quorvane::soak;
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: quorvane_soak --binary PATH [--requests N] [--concurrency N] [--warmup N] [--large-mib N]\n"
                 "                     [--rss-slack-percent P] [--no-faults] [--no-soak] [--no-pressure] [--no-hostile]\n"
                 "                     [--expect-caps]\n"
                 "                     [--max-seconds S]\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool passed = true;
  if (options.faults) passed = run_faults(FaultOptions{options.binary, options.large_mib << 20, options.expect_caps});
  if (options.pressure) passed = run_pressure(PressureOptions{options.binary}) && passed;
  if (options.hostile) passed = run_hostile(HostileOptions{options.binary}) && passed;
  if (options.soak) passed = run_soak(options) && passed;
  std::printf("\n%s\n", passed ? "PASS" : "FAIL");
  curl_global_cleanup();
  return passed ? 0 : 1;
}

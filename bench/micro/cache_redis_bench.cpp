// A cache hit through the Redis backend: one lookup of a stored 4 KiB answer from a
// local redis-server (started here on a free 127.0.0.1 port, stopped at the end),
// through the worker-loop adapter, beside the same GET on hiredis's blocking client
// (the least a round trip to Redis costs). Per-lookup wall-time percentiles are
// reported as counters.

#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache/redis_backend.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kAnswer(4096, 'a');

class Server {
 public:
  Server() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = probe.local_endpoint().port();
    probe.close();
    std::string port = std::to_string(port_);
    std::vector<std::string> args{"redis-server", "--port", port, "--bind", "127.0.0.1", "--save", "",
                                  "--appendonly", "no"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn(&pid_, "/usr/bin/redis-server", nullptr, nullptr, argv.data(), environ);
    for (int i = 0; i < 500; ++i) {  // at most 5 s
      redisContext* c = redisConnect("127.0.0.1", port_);
      const bool up = c != nullptr && c->err == 0;
      redisFree(c);
      if (up) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Server() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

Server& server() {
  static Server instance;
  return instance;
}

void percentiles(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

double now_micros() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void BM_RedisBackendLookup(benchmark::State& state) {
  asio::io_context io;
  quorvane::cache::RedisOptions options;
  options.url = "redis://127.0.0.1:" + std::to_string(server().port()) + "/0";
  auto backend = *quorvane::cache::RedisBackend::create(io.get_executor(), options);
  for (int i = 0; i < 5000 && !backend->ready(); ++i) io.run_for(1ms);
  backend->insert("bench", kAnswer, 60s);
  std::vector<double> micros;
  std::size_t misses = 0;
  for (auto _ : state) {
    const double start = now_micros();
    auto done = asio::co_spawn(io, backend->lookup("bench"), asio::use_future);
    while (done.wait_for(0s) != std::future_status::ready) io.run_one();
    const auto stored = done.get();
    micros.push_back(now_micros() - start);
    misses += stored && stored->value.size() == kAnswer.size() ? 0 : 1;
  }
  percentiles(state, micros);
  state.counters["misses"] = static_cast<double>(misses);
}

void BM_HiredisBlockingGet(benchmark::State& state) {
  redisContext* c = redisConnect("127.0.0.1", server().port());
  auto* set = static_cast<redisReply*>(redisCommand(c, "SET bench-blocking %b", kAnswer.data(), kAnswer.size()));
  freeReplyObject(set);
  std::vector<double> micros;
  for (auto _ : state) {
    const double start = now_micros();
    auto* reply = static_cast<redisReply*>(redisCommand(c, "GET bench-blocking"));
    benchmark::DoNotOptimize(reply->len);
    freeReplyObject(reply);
    micros.push_back(now_micros() - start);
  }
  percentiles(state, micros);
  redisFree(c);
}

}  // namespace

BENCHMARK(BM_RedisBackendLookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HiredisBlockingGet)->Unit(benchmark::kMicrosecond);

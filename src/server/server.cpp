// Serving: one worker per CPU the process may run on. Each worker is a thread with
// its own event loop, its own copy of the handlers' state (pipeline, local-model
// client, upstream client: connection pools that never leave the thread) and its
// own acceptor on the one listening socket, so a request stays on the thread that
// accepted it. Only the process-wide objects of SharedState are shared.

#include "server/server.hpp"

#include <sched.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cache/redis_url.hpp"
#include "http/listener.hpp"
#include "log/exception_text.hpp"
#include "log/log.hpp"
#include "server/compatibility.hpp"
#include "server/metrics_handlers.hpp"
#include "server/cors.hpp"
#include "server/router.hpp"

namespace quorvane::server {
namespace {

// CPUs in the process's affinity mask (what taskset or a container allows), at least 1.
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1U, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

struct Worker {
  Worker(std::unique_ptr<boost::asio::io_context> own_loop, AppState state)
      : loop(std::move(own_loop)),
        io(*loop),
        connections(connection_counter(state.metrics)),
        router(std::make_shared<const AppState>(std::move(state))) {}
  // One thread runs it: connections and client transfers need no strand between them.
  // First: it outlives everything bound to it (the state's Redis connection among them).
  std::unique_ptr<boost::asio::io_context> loop;
  boost::asio::io_context& io;
  std::shared_ptr<http::ConnectionObserver> connections;  // null when metrics are off
  Router router;
};

boost::asio::awaitable<void> tick_every_second(Server::WorkerTick tick) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    tick();
  }
}

RunError serving_error(Error error) { return RunError{RunError::Stage::Serving, std::move(error)}; }

constexpr std::uint64_t kMiB = 1024 * 1024;
// Larger budgets are no budget at all on this machine; clamped so the product fits.
constexpr std::uint64_t kMaxBudgetMb = std::uint64_t{1} << 40;

// The answer to a request refused for the body budget: empty, or the openai mode's
// error object (a server error, not the request's fault); with the CORS headers.
http::Response busy_answer(const config::Config& config) {
  http::Response response = http::Admission::default_busy();
  if (config.compatibility.openai()) {
    response.headers.push_back(http::Header{"content-type", "application/json"});
    response.body =
        openai_error_object("Too many request bodies are being received; retry shortly", "server_error", "server_busy");
  }
  apply_cors(response);  // like every answer the router gives
  return response;
}

// One budget and one connection count for every worker.
http::Admission admission(const config::Config& config) {
  http::Admission out;
  const std::uint64_t mb = std::min(config.server.max_inflight_body_mb, kMaxBudgetMb);
  out.bodies = std::make_shared<http::BodyBudget>(static_cast<std::size_t>(mb * kMiB));
  out.connections = std::make_shared<http::ConnectionCount>(static_cast<std::size_t>(config.server.max_connections));
  out.busy = busy_answer(config);
  return out;
}

}  // namespace

std::expected<Server, Error> Server::create(config::Config config,
                                            std::shared_ptr<const guard::Guard> guard) {
  auto addr = parse_socket_address(config.server.bind);
  if (!addr) {
    return std::unexpected(Error(ConfigError::validation("Invalid bind address: " + addr.error())));
  }
  if (config.cache.responses != "off" && config.cache.backend == "redis") {
    if (auto redis = cache::parse_redis_url(config.cache.redis_url); !redis) {
      return std::unexpected(Error(ConfigError::validation("cache.redis_url: " + redis.error())));
    }
  }
  // Only a check: every worker builds its own state from the configuration in run().
  auto check = AppState::for_worker(config, SharedState::from_config(config, guard));
  if (!check) return std::unexpected(std::move(check.error()));
  return Server(std::move(config), std::move(guard), *addr);
}

std::expected<void, RunError> Server::run(const WorkerTick& tick) {
  const unsigned count = usable_cpus();
  SharedState process_wide = SharedState::from_config(config_, guard_);
  process_wide.response_cache = cache::make_response_cache(config_.cache);
  process_wide.semantic_index = cache::make_semantic_index(config_.cache);
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < count; ++i) {
    auto loop = std::make_unique<boost::asio::io_context>(1);
    auto worker_state = AppState::for_worker(config_, process_wide);
    if (!worker_state) return std::unexpected(RunError{RunError::Stage::Workers, std::move(worker_state.error())});
    if (auto attached = worker_state->attach_to_loop(process_wide, loop->get_executor()); !attached) {
      return std::unexpected(RunError{RunError::Stage::Workers, std::move(attached.error())});
    }
    workers.push_back(std::make_unique<Worker>(std::move(loop), std::move(*worker_state)));
  }

  log::info(log::kServer, "Starting QUORVANE proxy server on {}", format_socket_address(addr_));

  // Only this socket is bound: a port another process holds fails here, as it should.
  auto first = http::bind_listener(workers[0]->io, addr_);
  if (!first) return std::unexpected(serving_error(Error(std::move(first.error()))));
  std::vector<boost::asio::ip::tcp::acceptor> acceptors;
  for (unsigned i = 1; i < count; ++i) {
    auto shared = http::share_listener(workers[i]->io, *first);
    if (!shared) return std::unexpected(serving_error(Error(std::move(shared.error()))));
    acceptors.push_back(std::move(*shared));
  }
  acceptors.insert(acceptors.begin(), std::move(*first));

  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto stop_all = [&](const std::exception_ptr& error) {
    {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = error;
    }
    for (auto& worker : workers) worker->io.stop();
  };
  const auto& server = config_.server;
  const auto limits = http::ConnectionLimits::from_seconds(
      server.header_timeout_secs, server.idle_timeout_secs, server.send_timeout_secs);
  const http::Admission admitted = admission(config_);
  for (unsigned i = 0; i < count; ++i) {
    boost::asio::co_spawn(workers[i]->io,
                          http::serve(std::move(acceptors[i]), workers[i]->router.as_handler(),
                                      limits, http::LoopThreads::One, admitted, workers[i]->connections),
                          stop_all);
  }

  if (tick) {
    for (auto& worker : workers) {
      boost::asio::co_spawn(worker->io, tick_every_second(tick), boost::asio::detached);
    }
  }

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < count; ++i) threads.emplace_back([&worker = *workers[i]] { worker.io.run(); });
  workers[0]->io.run();
  for (auto& worker : workers) worker->io.stop();
  for (auto& thread : threads) thread.join();

  const std::string reason = failure ? log::describe_exception(failure, "unknown error") : "serving stopped";
  return std::unexpected(serving_error(Error(IoError::other("Server error: " + reason))));
}

}  // namespace quorvane::server

// Process entry: command line, configuration, logging, then the HTTP service.

#include <chrono>
#include <cstdio>
#include <span>

#ifdef QUORVANE_WITH_MIMALLOC
#include <mimalloc.h>

#include "memory/large_blocks.hpp"
#endif

#include "cli/args.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "guard/guard.hpp"
#include "log/log.hpp"
#include "log/termination.hpp"
#include "server/descriptor_limit.hpp"
#include "server/server.hpp"

namespace {

constexpr std::chrono::milliseconds kExitDrainLimit{2000};

// Log lines still queued are written before the error (bounded: an output nobody
// reads cannot hold the exit up).
int fail(const std::string& debug_form) {
  quorvane::log::drain(kExitDrainLimit);
  std::fprintf(stderr, "Error: %s\n", debug_form.c_str());
  return 1;
}

// Each worker gives back to the system once a second what sits freed: the large blocks
// idle for a second, and the pages the allocator freed. The allocator returns pages only
// when the thread that freed them allocates again, so after a burst of large bodies an
// idle worker kept the flood's memory (64 requests of 2 MiB left over 200 MB held).
// Measured in bench/memory.
quorvane::server::Server::WorkerTick release_freed_memory() {
#ifdef QUORVANE_WITH_MIMALLOC
  return [] {
    if (auto* blocks = quorvane::memory::large_blocks_if_reserved()) (void)blocks->give_back_idle();
    mi_collect(false);
  };
#else
  return {};
#endif
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvane;
  // First, while this is the only thread: every thread started later inherits the
  // blocked termination signals.
  log::drain_logs_on_termination();
  auto outcome = cli::parse_args(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  if (outcome.action == cli::ParseOutcome::Action::Exit) {
    std::fputs(outcome.out.c_str(), stdout);
    std::fputs(outcome.err.c_str(), stderr);
    return outcome.exit_status;
  }
  const cli::Args& args = outcome.args;

  auto config = config::Config::load(args.config);
  if (!config) return fail(config.error().debug());
  // The guard's rules are compiled once here; an invalid guard section is a
  // configuration error like any other.
  auto guard = guard::Guard::create(config->guard);
  if (!guard) return fail(guard.error().debug());

  const std::string filter = args.log_level ? *args.log_level : config->logging.level;
  auto logging = log::setup(filter, config->logging.file);
  if (!logging.ok) {
    std::fprintf(stderr, "initializing rolling file appender failed: %s\n", logging.error.c_str());
    return 3;
  }
  log::info(log::kMain, "Starting QUORVANE v0.1.0");
  log::info(log::kMain, "Configuration loaded from: {}", debug_quote(args.config));

  // Best effort: a limit that cannot be raised leaves fewer connections, nothing else.
  (void)server::raise_descriptor_limit();

  auto server = server::Server::create(std::move(*config), std::move(*guard));
  if (!server) return fail(server.error().debug());
  auto served = server->run(release_freed_memory());
  if (served) return 0;
  const server::RunError& failure = served.error();
  if (failure.stage == server::RunError::Stage::Workers) {
    std::fprintf(stderr, "Failed to clone pipeline: %s\n", failure.error.display().c_str());
    return 3;
  }
  return fail(failure.error.debug());
}

#pragma once
// Termination signals and the log queues: on SIGTERM or SIGINT the lines still
// queued for the console and the file are written (at most kTerminationDrainLimit),
// then the process ends by that same signal with its default action, so that a
// parent sees exactly what it would have seen without this.

#include <chrono>

namespace quorvane::log {

inline constexpr std::chrono::milliseconds kTerminationDrainLimit{2000};

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread started
// after it, and starts the one thread that waits for them with sigwait. Call it
// first thing in main, before any other thread exists. Returns false (and changes
// nothing) when the waiting thread cannot be started.
bool drain_logs_on_termination();

}  // namespace quorvane::log

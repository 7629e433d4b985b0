#include "log/termination.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "log/log.hpp"

namespace quorvane::log {
namespace {

// The termination signals that would end the process now: one the process was
// started with ignored (SIGINT under `nohup` or `&`) stays ignored.
sigset_t termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : {SIGTERM, SIGINT}) {
    struct sigaction current{};
    if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      sigaddset(&set, signal_number);
    }
  }
  return set;
}

[[noreturn]] void wait_then_end(sigset_t set) {
  int signal_number = 0;
  while (sigwait(&set, &signal_number) != 0) {
  }
  drain(kTerminationDrainLimit);
  // The default action of both signals ends the process. Only this thread has the
  // signal unblocked, so raise() delivers it here and the kernel ends the process.
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);  // not reached
}

}  // namespace

bool drain_logs_on_termination() {
  const sigset_t set = termination_signals();
  if (sigisemptyset(&set) != 0) return true;
  sigset_t previous;
  if (pthread_sigmask(SIG_BLOCK, &set, &previous) != 0) return false;
  try {
    std::thread(wait_then_end, set).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return false;
  }
  return true;
}

}  // namespace quorvane::log

#pragma once
// Child processes for end-to-end tests: start a binary with arguments, a changed
// environment and a working directory, collect its standard output and error, wait
// for text or for its exit (always with a time limit), and kill it. Also a
// temporary directory that removes itself and a free loopback TCP port.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `name` (relative to the directory) and returns its path.
  std::filesystem::path write_file(const std::filesystem::path& name,
                                   std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, then closed).
std::uint16_t free_tcp_port();
// Whether something accepts TCP connections on 127.0.0.1:`port` within `timeout`.
bool wait_for_tcp_port(std::uint16_t port, std::chrono::milliseconds timeout);
// Whether process `pid` listens on 127.0.0.1:`port` within `timeout` (from /proc). Unlike
// wait_for_tcp_port, another program that took the port in the meantime (a test running
// beside this one) does not count.
bool wait_for_listener(pid_t pid, std::uint16_t port, std::chrono::milliseconds timeout);

struct ProcessOptions {
  std::string binary;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> set_env;  // added or replaced
  std::vector<std::string> unset_env;
  std::filesystem::path cwd;  // empty: the test's own working directory
  // Standard output goes to a pipe that stays open but is never read (a stalled
  // pager or journal); stdout_text() stays empty.
  bool stdout_unread = false;
};

class Process {
 public:
  using Duration = std::chrono::milliseconds;

  // Starts the process; started() tells whether that worked.
  explicit Process(ProcessOptions options);
  // Kills the process (when still running) and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& start_error() const { return start_error_; }
  pid_t pid() const { return pid_; }

  // The exit status (128 + signal number when a signal ended it), or nullopt when
  // the process still runs after `timeout`. Once it has exited, the output it wrote
  // has been collected (up to a short extra wait).
  std::optional<int> wait_for_exit(Duration timeout);
  bool wait_for_stdout(std::string_view text, Duration timeout);
  bool wait_for_stderr(std::string_view text, Duration timeout);
  // The signal that ended the process, 0 when it exited or still runs.
  int terminating_signal() const { return signal_; }
  std::string stdout_text() const;
  std::string stderr_text() const;
  // SIGKILL and reap; harmless when it has already exited.
  void kill();

 private:
  void read_output(int out_fd, int err_fd);
  bool wait_for_text(std::string Process::*stream, std::string_view text,
                     Duration timeout);
  bool wait_until_drained(Duration timeout);

  pid_t pid_ = -1;
  std::optional<int> status_;
  int signal_ = 0;
  int unread_stdout_fd_ = -1;
  std::string start_error_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool drained_ = false;
  bool stop_reading_ = false;
  std::thread reader_;
};

struct RunResult {
  std::optional<int> status;  // nullopt: killed after the time limit
  std::string out;
  std::string err;
};
// Runs a process to its end (killing it after `timeout`).
RunResult run_process(ProcessOptions options,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace quorvane::test

/*
 * Starts child processes with posix_spawn, collects their output through pipes and polls waitpid
 * to learn how they ended. The test's thread starts, waits and kills, while a reader thread runs
 * read_output, which appends to out_ and err_ under mutex_ and signals changed_. When reading ends
 * it sets drained_, and the exit paths wait for that so the texts are complete before a test looks
 * at them. The helpers for ports and listeners work on loopback sockets and on Linux's /proc.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

extern char** environ;

namespace quorvane::test {
namespace {

constexpr auto kPollStep = std::chrono::milliseconds(10);
// A grandchild that inherited the pipes can keep them open after the child has exited; this bound
// keeps the wait for end of file from hanging.
constexpr auto kDrainLimit = std::chrono::seconds(5);

// Follows the shell's convention: exit 3 gives 3, and death by SIGKILL (9) gives 137.
int status_code(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// The child's environment: ours, with the requested changes.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The first '=' splits the entry, so "A=b=c" is the variable A with the value "b=c".
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    vars[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
  // Removal comes before setting, so a name in both lists ends up set.
  for (const auto& name : options.unset_env) vars.erase(name);
  for (const auto& [name, value] : options.set_env) vars[name] = value;
  std::vector<std::string> result;
  result.reserve(vars.size());
  for (const auto& [name, value] : vars) result.push_back(name + "=" + value);
  return result;
}

// The pointers lead into `texts`, which must outlive the result and stay unchanged. The closing
// null marks the end of the array, as posix_spawn requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so afterwards `pattern` holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload is used so that a failed removal does not throw from the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write_file(const std::filesystem::path& name,
                                          std::string_view content) const {
  const auto file = path_ / name;
  // A name such as "conf/a.yaml" gets its directory created first.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream.write(content.data(), static_cast<std::streamsize>(content.size()));
  return file;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

// Returns 0 when no port could be had. Nothing reserves the port after the close, so another
// program may take it before the caller does.
std::uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Tries at least once, even with a zero timeout. Each attempt uses a new socket, because a socket
// whose connect failed cannot be relied on for another try.
bool wait_for_tcp_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    if (connected) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep * 5);
  }
}

namespace {

// The inodes of the sockets listening on 127.0.0.1:`port` (IPv4 table of /proc/net/tcp).
std::vector<std::string> listening_inodes(std::uint16_t port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
  std::vector<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (local_address == local && state == "0A") inodes.push_back(inode);  // 0A: LISTEN
  }
  return inodes;
}

// An open socket appears under /proc/<pid>/fd as a link to "socket:[inode]", which ties the
// table's inode to this process. If the directory cannot be opened, the loop is empty and the
// answer is false.
bool holds_socket(pid_t pid, const std::vector<std::string>& inodes) {
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    for (const auto& inode : inodes) {
      if (target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

// Whether `pid` runs: it exists and is not a zombie waiting to be reaped.
bool still_running(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(stat_file, stat);
  // The program name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the one to find. The state letter is two places after it: 'S' in "42 (a b) S".
  const auto name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z';
}

}  // namespace

bool wait_for_listener(pid_t pid, std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (holds_socket(pid, listening_inodes(port))) return true;
    // A process that has died will not start listening, so the wait ends early instead of using up
    // the timeout.
    if (std::chrono::steady_clock::now() >= deadline || !still_running(pid)) return false;
    std::this_thread::sleep_for(kPollStep * 5);
  }
}

// On failure pid_ stays -1, start_error_ holds the reason and no reader thread is started.
Process::Process(ProcessOptions options) {
  std::array<int, 2> out_pipe{-1, -1};
  std::array<int, 2> err_pipe{-1, -1};
  // Close-on-exec keeps the original pipe descriptors out of the child; an inherited write end
  // could hold back end of file. The copies made as descriptors 1 and 2 do not carry the flag.
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0 || ::pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
    start_error_ = std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its standard input gets end of file at once instead of waiting on the
  // test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<std::string> argv_texts{options.binary};
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  auto env_texts = child_environment(options);
  // Taken only once the texts are complete, since growing those vectors could move the strings.
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, options.binary.c_str(), &actions, nullptr, argv.data(),
                                    envp.data());
  // The parent then closes its write ends: while it held them, the reader would not see end of
  // file after the child's exit.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    // posix_spawn returns its error number directly, so errno is not used here.
    start_error_ = std::strerror(spawned);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return;
  }
  pid_ = pid;
  if (options.stdout_unread) {
    // Kept open on purpose: the pipe fills up and the child's writes block, whereas closing it
    // would make them fail.
    unread_stdout_fd_ = out_pipe[0];
    out_pipe[0] = -1;
  }
  // The reader thread now owns these descriptors and closes them itself.
  reader_ = std::thread([this, out = out_pipe[0], err = err_pipe[0]] { read_output(out, err); });
}

// Killing first normally brings end of file. The flag covers pipes still held open by a
// grandchild: the reader sees it after at most one poll timeout, so the join returns.
Process::~Process() {
  kill();
  {
    std::lock_guard lock(mutex_);
    stop_reading_ = true;
  }
  if (reader_.joinable()) reader_.join();
  if (unread_stdout_fd_ >= 0) ::close(unread_stdout_fd_);
}

void Process::read_output(int out_fd, int err_fd) {
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<char, 4096> buffer{};
  int open_count = out_fd >= 0 ? 2 : 1;  // poll() skips a negative descriptor
  while (open_count > 0) {
    {
      std::lock_guard lock(mutex_);
      if (stop_reading_) break;
    }
    // The 100 ms limit makes the loop come back to stop_reading_ even when no output arrives.
    if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t count = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (count < 0 && errno == EINTR) continue;
      // End of file and a read error are treated alike; the -1 then makes poll skip the entry.
      if (count <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      std::lock_guard lock(mutex_);
      (i == 0 ? out_ : err_).append(buffer.data(), static_cast<std::size_t>(count));
      changed_.notify_all();
    }
  }
  // Descriptors are left over only when the loop was left early.
  for (const auto& entry : fds) {
    if (entry.fd >= 0) ::close(entry.fd);
  }
  std::lock_guard lock(mutex_);
  // Set on every way out of the loop, so waiters are released even when reading was broken off.
  drained_ = true;
  changed_.notify_all();
}

std::optional<int> Process::wait_for_exit(Duration timeout) {
  // A child can be reaped only once, so the first result is kept and later calls return it.
  if (status_) return status_;
  if (!started()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = status_code(raw);
      if (WIFSIGNALED(raw)) signal_ = WTERMSIG(raw);
      // The exit can be noticed before the reader has taken the last bytes from the pipes.
      wait_until_drained(kDrainLimit);
      return status_;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollStep);
  }
}

bool Process::wait_until_drained(Duration timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return drained_; });
}

// The member pointer selects out_ or err_. Draining also ends the wait, so text that can no longer
// come fails at once instead of at the timeout; the second search, still under the lock, decides
// the result.
bool Process::wait_for_text(std::string Process::*stream, std::string_view text,
                            Duration timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return (this->*stream).find(text) != std::string::npos || drained_;
  }) && (this->*stream).find(text) != std::string::npos;
}

bool Process::wait_for_stdout(std::string_view text, Duration timeout) {
  return wait_for_text(&Process::out_, text, timeout);
}

bool Process::wait_for_stderr(std::string_view text, Duration timeout) {
  return wait_for_text(&Process::err_, text, timeout);
}

std::string Process::stdout_text() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Process::stderr_text() const {
  std::lock_guard lock(mutex_);
  return err_;
}

void Process::kill() {
  // After reaping, the system may give the pid to another process, so no signal is sent once a
  // status is known.
  if (!started() || status_) return;
  ::kill(pid_, SIGKILL);
  int raw = 0;
  // A blocking wait is acceptable because SIGKILL cannot be caught or ignored; it is repeated only
  // when a signal interrupts it.
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  status_ = status_code(raw);
  if (WIFSIGNALED(raw)) signal_ = WTERMSIG(raw);
  wait_until_drained(kDrainLimit);
}

RunResult run_process(ProcessOptions options, std::chrono::milliseconds timeout) {
  Process process(std::move(options));
  RunResult result;
  if (!process.started()) {
    // A failed start shows as an empty status with the reason in `err`.
    result.err = process.start_error();
    return result;
  }
  result.status = process.wait_for_exit(timeout);
  // The status stays empty after this kill, which is how the caller recognises a timeout; output
  // collected up to then is still returned.
  if (!result.status) process.kill();
  result.out = process.stdout_text();
  result.err = process.stderr_text();
  return result;
}

}  // namespace quorvane::test

/*
 * Log lines are checked here at two levels: as text returned by format_line for fixed inputs, and
 * as bytes that reach a console descriptor. For the second, a fixture installs the logger on the
 * write end of a pipe, the tests log through the ordinary functions, and drain() waits for the
 * queued writer before the read end is emptied. The installed logger is shared by the whole
 * process, so every fixture test installs its own setup and leaves a silent one behind. The last
 * test blocks the pipe on purpose to see the bounded queue drop lines.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <regex>
#include <string>
#include <thread>

#include "log/format.hpp"
#include "log/log.hpp"
#include "log/queued_writer.hpp"
#include "log/setup.hpp"

namespace quorvane::log {
namespace {

using namespace std::chrono;

// Adds the time of day to the midnight that sys_days stands for, so tests can name an instant
// without reading the clock.
Microseconds at(sys_days day, hours h, minutes m, seconds s, microseconds us) {
  return Microseconds{day + h + m + s + us};
}

constexpr sys_days kDay = sys_days{year{2026} / December / 14};

TEST(LineFormat, PlainConsoleLine) {
  // The last two values are the thread number and the colour switch; 1 is printed as ThreadId(01).
  const LineParts parts{at(kDay, 10h, 0min, 0s, 123456us), Level::Info, "quorvane::server",
                        "message", 1, false};
  EXPECT_EQ(format_line(parts),
            "2026-12-14T10:00:00.123456Z  INFO ThreadId(01) quorvane::server: message\n");
}

// Padding goes on the left, so the four-letter names gain one space and the targets line up below
// each other.
TEST(LineFormat, LevelIsRightAlignedToFiveCharacters) {
  struct Case {
    Level level;
    std::string_view text;
  };
  constexpr std::array<Case, 5> kCases{{{Level::Trace, "TRACE"},
                                        {Level::Debug, "DEBUG"},
                                        {Level::Info, " INFO"},
                                        {Level::Warn, " WARN"},
                                        {Level::Error, "ERROR"}}};
  for (const auto& c : kCases) {
    // Thread number 0 leaves the ThreadId element out altogether, which keeps the expected text
    // down to time, level, target and message.
    const LineParts parts{at(kDay, 0h, 0min, 0s, 0us), c.level, "quorvane", "m", 0, false};
    EXPECT_EQ(format_line(parts), "2026-12-14T00:00:00.000000Z " + std::string(c.text) +
                                      " quorvane: m\n");
  }
}

TEST(LineFormat, FileLineHasNoThreadElement) {
  const LineParts parts{at(kDay, 23h, 59min, 59s, 999999us), Level::Warn, "quorvane::llm",
                        "late", 0, false};
  EXPECT_EQ(format_line(parts), "2026-12-14T23:59:59.999999Z  WARN quorvane::llm: late\n");
}

// Two digits are a minimum width, not a limit: 3 becomes 03 and 12 stays 12. The microseconds have
// a fixed width of six, so 4us is written as .000004.
TEST(LineFormat, ThreadNumbersAboveNineAreNotPadded) {
  const LineParts parts{at(kDay, 1h, 2min, 3s, 4us), Level::Debug, "quorvane", "m", 12, false};
  EXPECT_EQ(format_line(parts), "2026-12-14T01:02:03.000004Z DEBUG ThreadId(12) quorvane: m\n");
}

TEST(LineFormat, ColouredLine) {
  const LineParts parts{at(kDay, 10h, 0min, 0s, 123456us), Level::Error, "quorvane::server",
                        "boom", 3, true};
  // Each coloured element closes with its own reset, and the separating spaces and the message
  // stay outside the escapes.
  EXPECT_EQ(format_line(parts),
            "\x1b[2m2026-12-14T10:00:00.123456Z\x1b[0m \x1b[31mERROR\x1b[0m "
            "\x1b[2mThreadId(03)\x1b[0m \x1b[2mquorvane::server:\x1b[0m boom\n");
}

TEST(LineFormat, EachLevelHasItsColour) {
  struct Case {
    Level level;
    std::string_view colour;
  };
  constexpr std::array<Case, 5> kCases{{{Level::Trace, "\x1b[35mTRACE\x1b[0m"},
                                        {Level::Debug, "\x1b[34mDEBUG\x1b[0m"},
                                        {Level::Info, "\x1b[32m INFO\x1b[0m"},
                                        {Level::Warn, "\x1b[33m WARN\x1b[0m"},
                                        {Level::Error, "\x1b[31mERROR\x1b[0m"}}};
  for (const auto& c : kCases) {
    const LineParts parts{at(kDay, 0h, 0min, 0s, 0us), c.level, "quorvane", "m", 0, true};
    // The search text includes the padding space, so the colour must start before " INFO" and not
    // after the space.
    EXPECT_NE(format_line(parts).find(c.colour), std::string::npos) << level_name(c.level);
  }
}

TEST(NoColor, OnlyNonEmptyValueTurnsColoursOff) {
  EXPECT_TRUE(colours_wanted(nullptr));
  EXPECT_TRUE(colours_wanted(""));
  EXPECT_FALSE(colours_wanted("1"));
  // The value is not read as a boolean: "0" is non-empty and therefore turns colours off just like
  // "1".
  EXPECT_FALSE(colours_wanted("0"));
}

TEST(Timestamp, DateTextIsZeroPadded) {
  EXPECT_EQ(date_text(sys_days{year{2027} / January / 5}), "2027-01-05");
}

// Everything written so far to a non-blocking pipe.
std::string read_available(int fd) {
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    // An empty non-blocking pipe makes read fail with -1, and a closed one gives 0; both end the
    // loop. On a blocking descriptor this call would hang once the pipe ran dry.
    if (count <= 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(count));
  }
}

// Waits for the console writer to write out what was logged so far, then reads it.
std::string console_text(int fd) {
  // The result is not checked, so after five seconds the text so far is returned and the caller's
  // own expectations fail.
  drain(std::chrono::seconds(5));
  return read_available(fd);
}

// Fills the pipe behind `fd` to the last byte, so that the next write blocks.
void fill_pipe(int fd) {
  // The old flags are put back at the end, because the writer under test has to meet a blocking
  // descriptor.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::array<char, 4096> filler{};
  // A non-blocking pipe refuses a write of this size when it cannot take it whole, so space may be
  // left over that the single-byte loop below uses up.
  while (::write(fd, filler.data(), filler.size()) > 0) {
  }
  while (::write(fd, filler.data(), 1) > 0) {
  }
  ::fcntl(fd, F_SETFL, flags);
}

// Gives each test a fresh pipe as its console: the logger writes to fds_[1] and the test reads
// from fds_[0].
class ConsoleOutput : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(fds_.data(), O_CLOEXEC), 0);
    // Just the read end is non-blocking, which read_available relies on; the write end keeps
    // blocking like a real console that has stalled.
    ASSERT_EQ(::fcntl(fds_[0], F_SETFL, O_NONBLOCK), 0);
  }
  void TearDown() override {
    // Later tests must not write into the closed pipe.
    SetupOptions quiet;
    quiet.filter = "";
    // Has to come before the closes, while the descriptor the current logger holds is still open.
    setup_with(quiet);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void install(std::string_view filter, bool colours,
               std::size_t capacity = QueuedWriter::kDefaultCapacity) {
    SetupOptions options;
    options.filter = filter;
    options.console_fd = fds_[1];
    options.colours = colours;
    options.queue_capacity = capacity;
    // A failed ASSERT leaves install() but not the calling test, which would run on and fail at
    // its own checks.
    ASSERT_TRUE(setup_with(options).ok);
  }
  std::array<int, 2> fds_{-1, -1};
};

TEST_F(ConsoleOutput, WritesOneFormattedLinePerEvent) {
  install("info", false);
  info(kServer, "Starting QUORVANE proxy server on {}", "127.0.0.1:8080");
  debug(kServer, "not written");
  // The two spaces before INFO are the separator and the padding. The thread number is matched
  // loosely because it depends on which threads logged earlier.
  const std::regex line(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO ThreadId\(\d{2,}\) )"
      R"(quorvane::server: Starting QUORVANE proxy server on 127\.0\.0\.1:8080\n)");
  const std::string text = console_text(fds_[0]);
  // regex_match has to cover the whole text, so a line from the debug call would fail this check
  // as well.
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(ConsoleOutput, ColouredWhenAsked) {
  install("info", true);
  warn(kMain, "careful");
  const std::string text = console_text(fds_[0]);
  EXPECT_NE(text.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << text;
}

TEST_F(ConsoleOutput, ThreadsAreNumberedInOrderOfFirstLog) {
  install("info", false);
  std::string first;
  std::string second;
  const auto thread_of = [](const std::string& line) {
    std::smatch match;
    std::regex_search(line, match, std::regex(R"(ThreadId\((\d+)\))"));
    return std::stoi(match[1].str());
  };
  // Each thread is joined and its line read before the next one starts, which fixes the order in
  // which the two log for the first time.
  std::thread([] { info(kMain, "a"); }).join();
  first = console_text(fds_[0]);
  std::thread([] { info(kMain, "b"); }).join();
  second = console_text(fds_[0]);
  // std::stoi throws on the empty match an empty line would give, so missing output is caught here
  // first.
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // Compared relative to the first number, as earlier tests in the same process may already have
  // used some up.
  EXPECT_EQ(thread_of(second), thread_of(first) + 1);
}

TEST_F(ConsoleOutput, LinesOfConcurrentThreadsDoNotInterleave) {
  install("info", false);
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  const std::string payload(200, 'x');
  std::string text;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&payload] {
      for (int i = 0; i < kLines; ++i) info(kMain, "{}", payload);
    });
  }
  // Keep the pipe from filling up while the threads write.
  std::atomic<bool> done{false};
  // The reader and the main thread both append to text without a lock. This works because the main
  // thread touches it again only after reader.join().
  std::thread reader([&] {
    while (!done) {
      text += read_available(fds_[0]);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (auto& thread : threads) thread.join();
  done = true;
  reader.join();
  // Picks up lines that were still queued or in the pipe when the reader saw done.
  text += console_text(fds_[0]);
  // The fixed run of 200 x's exposes a split line: a fragment of another line inside it breaks the
  // match.
  const std::regex line(R"(\S+  INFO ThreadId\(\d+\) quorvane: x{200})");
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // Every line, the last one included, must end in a line feed; otherwise find() returns npos
    // and the loop could not move on.
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line));
    start = end + 1;
    ++count;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
}

TEST_F(ConsoleOutput, StalledConsoleDropsLinesPastTheQueueInsteadOfBlocking) {
  // The pipe is full before the logger is installed, so the very first line already blocks the
  // writer.
  fill_pipe(fds_[1]);
  install("info", false, 3);
  for (int i = 0; i < 10; ++i) info(kMain, "line {}", i);
  // Nobody reads yet, so drain has to give up after its 50 ms and say so.
  EXPECT_FALSE(drain(std::chrono::milliseconds(50)));
  EXPECT_EQ(installed_console_writer()->dropped(), 7U);

  // Once somebody reads, the queued lines follow whole and in order.
  std::string text;
  // Reading makes room and drain then lets the writer go on. The cap of 500 rounds keeps a stuck
  // writer from hanging the test for more than some seconds.
  for (int round = 0; round < 500; ++round) {
    text += read_available(fds_[0]);
    if (drain(std::chrono::milliseconds(10))) break;
  }
  text += read_available(fds_[0]);
  // The filler is all zero bytes and comes out first; the log text starts at the first other byte.
  const auto first = text.find_first_not_of('\0');
  ASSERT_NE(first, std::string::npos);
  const std::regex lines(R"((\S+  INFO ThreadId\(\d+\) quorvane: line [0-2]\n){3})");
  EXPECT_TRUE(std::regex_match(text.substr(first), lines)) << text.substr(first);
  EXPECT_NE(text.find("line 0\n"), std::string::npos);
  EXPECT_LT(text.find("line 0\n"), text.find("line 1\n"));
  EXPECT_LT(text.find("line 1\n"), text.find("line 2\n"));
}

}  // namespace
}  // namespace quorvane::log

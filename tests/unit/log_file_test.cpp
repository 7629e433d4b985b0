/*
 * Follows log lines to disk. DailyFile appends to a file named from a prefix and a UTC day,
 * QueuedWriter queues lines in front of it within a line and a byte bound, and setup_with() puts a
 * file writer behind the logging functions. Tests of the first two pass a fixed day, while those
 * of the whole set-up look for today's file. Queued lines must be flushed before the file is read
 * back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <filesystem>
#include <string>

#include "log/file_writer.hpp"
#include "log/format.hpp"
#include "log/log.hpp"
#include "log/setup.hpp"
#include "support/process.hpp"

namespace quorvane::log {
namespace {

using namespace std::chrono;
using test::read_file;
using test::TempDir;

constexpr sys_days kDay = sys_days{year{2026} / December / 14};
// The limit given to flush(), whose result the tests assert before they read the file.
constexpr auto kFlushLimit = milliseconds(5000);

// system_clock counts from the Unix epoch in UTC, so flooring to days gives the UTC date the file
// names use, whatever the local time zone.
sys_days today() { return floor<days>(system_clock::now()); }

TEST(DailyFileName, PrefixDotAndUtcDate) {
  struct Case {
    std::string prefix;
    std::string name;
  };
  // The dot only separates a file name from the date: an empty prefix, or one ending in a slash,
  // gives the bare date.
  const Case cases[] = {{"quorvane.log", "quorvane.log.2026-12-14"},
                        {"", "2026-12-14"},
                        {"logs/quorvane.log", "logs/quorvane.log.2026-12-14"},
                        {"logs/", "logs/2026-12-14"},
                        {"/var/log/q", "/var/log/q.2026-12-14"}};
  for (const auto& c : cases) EXPECT_EQ(daily_file_name(c.prefix, kDay), c.name) << c.prefix;
}

class InTempDir : public testing::Test {
 protected:
  std::string prefix(std::string_view name) const { return (dir_.path() / name).string(); }
  TempDir dir_;
};

TEST_F(InTempDir, DailyFileAppendsToExistingFile) {
  dir_.write_file("app.log.2026-12-14", "old line\n");
  DailyFile file(prefix("app.log"));
  // open_for() returns the error text, so an empty optional means the file is open.
  ASSERT_FALSE(file.open_for(kDay).has_value());
  file.write(kDay, "new line\n");
  EXPECT_EQ(read_file(dir_.path() / "app.log.2026-12-14"), "old line\nnew line\n");
}

TEST_F(InTempDir, DailyFileCreatesMissingSubDirectories) {
  DailyFile file(prefix("a/b/app.log"));
  ASSERT_FALSE(file.open_for(kDay).has_value());
  file.write(kDay, "line\n");
  EXPECT_EQ(read_file(dir_.path() / "a/b/app.log.2026-12-14"), "line\n");
}

TEST_F(InTempDir, DailyFileMovesToNextDayFileAfterMidnight) {
  DailyFile file(prefix("app.log"));
  ASSERT_FALSE(file.open_for(kDay).has_value());
  file.write(kDay, "first\n");
  // No second open_for() is needed: write() compares the day it is given with the open file and
  // moves on by itself.
  file.write(kDay + days(1), "second\n");
  EXPECT_EQ(read_file(dir_.path() / "app.log.2026-12-14"), "first\n");
  EXPECT_EQ(read_file(dir_.path() / "app.log.2026-12-15"), "second\n");
}

TEST_F(InTempDir, DailyFileReportsOperatingSystemError) {
  // A regular file stands where a directory is needed, which makes the open fail the same way even
  // for root, unlike a permission error.
  dir_.write_file("plain", "not a directory");
  DailyFile file(prefix("plain/app.log"));
  const auto error = file.open_for(kDay);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "Not a directory");
}

TEST_F(InTempDir, FullQueueDropsNewLinesAndCountsThem) {
  // The writer takes ownership of the file, so it has to be opened, and its error checked, before
  // the move.
  auto file = std::make_unique<DailyFile>(prefix("app.log"));
  ASSERT_FALSE(file->open_for(kDay).has_value());
  QueuedWriter writer(std::move(file), 3);
  writer.pause(true);
  for (int i = 1; i <= 5; ++i) writer.push(kDay, "line " + std::to_string(i) + "\n");
  EXPECT_EQ(writer.dropped(), 2U);
  writer.pause(false);
  ASSERT_TRUE(writer.flush(kFlushLimit));
  EXPECT_EQ(read_file(dir_.path() / "app.log.2026-12-14"), "line 1\nline 2\nline 3\n");
}

TEST_F(InTempDir, QueueHoldsAtMostItsBytesAndTakesShortLinesAgainOnceWritten) {
  auto file = std::make_unique<DailyFile>(prefix("app.log"));
  ASSERT_FALSE(file->open_for(kDay).has_value());
  // The third argument bounds the bytes held; the 1000 lines are far out of reach, so only the 20
  // bytes can cause a drop.
  QueuedWriter writer(std::move(file), 1000, 20);
  writer.pause(true);
  writer.push(kDay, std::string(12, 'a') + "\n");  // 13 bytes held
  writer.push(kDay, std::string(9, 'b') + "\n");   // 10 more would pass 20: dropped
  writer.push(kDay, std::string(6, 'c') + "\n");   // 7: exactly 20
  writer.push(kDay, "d\n");                         // one byte over: dropped
  EXPECT_EQ(writer.dropped(), 2U);
  writer.pause(false);
  ASSERT_TRUE(writer.flush(kFlushLimit));
  writer.push(kDay, std::string(18, 'e') + "\n");  // the written bytes are free again
  ASSERT_TRUE(writer.flush(kFlushLimit));
  // The last line is 19 bytes and fits only because the 20 held before were released once written.
  EXPECT_EQ(writer.dropped(), 2U);
  EXPECT_EQ(read_file(dir_.path() / "app.log.2026-12-14"),
            std::string(12, 'a') + "\n" + std::string(6, 'c') + "\n" + std::string(18, 'e') + "\n");
}

class FileSetup : public InTempDir {
 protected:
  // The logging set-up outlives a test, so it is replaced here, before the destructors close the
  // null descriptor and remove the directory that the old set-up was using.
  void TearDown() override {
    SetupOptions quiet;
    quiet.filter = "";
    setup_with(quiet);
  }
  SetupResult install(std::string_view filter, std::string file_prefix, bool colours) {
    SetupOptions options;
    options.filter = filter;
    options.file_prefix = std::move(file_prefix);
    // Console output goes to /dev/null, so the test's own output stays readable and only the file
    // is examined.
    options.console_fd = null_fd_;
    options.colours = colours;
    return setup_with(options);
  }
  void SetUp() override { null_fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC); }
  ~FileSetup() override { ::close(null_fd_); }
  int null_fd_ = -1;
};

TEST_F(FileSetup, LinesGoToTodaysFileWithoutThreadElement) {
  auto result = install("info", prefix("quorvane.log"), false);
  ASSERT_TRUE(result.ok) << result.error;
  info(kMain, "Starting QUORVANE v0.1.0");
  debug(kMain, "filtered out");
  // The logging call only queues the line; without the flush the file could still be empty.
  ASSERT_TRUE(installed_file_writer()->flush(kFlushLimit));
  const auto text =
      read_file(dir_.path() / ("quorvane.log." + date_text(today())));
  // regex_match() must cover the whole text, so this also proves that the debug line was filtered
  // out and that nothing stands between the timestamp and the level.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\S+Z  INFO quorvane: Starting QUORVANE v0\.1\.0\n)")))
      << text;
}

TEST_F(FileSetup, FileLinesFollowColourChoice) {
  auto result = install("info", prefix("coloured.log"), true);
  ASSERT_TRUE(result.ok) << result.error;
  error(kServer, "bad");
  ASSERT_TRUE(installed_file_writer()->flush(kFlushLimit));
  const auto text = read_file(dir_.path() / ("coloured.log." + date_text(today())));
  // The colour codes wrap just the level word, and they reach the file even though it is not a
  // terminal: the option decides.
  EXPECT_NE(text.find("\x1b[31mERROR\x1b[0m"), std::string::npos) << text;
}

TEST_F(FileSetup, FailsWithOperatingSystemErrorWhenFileCannotBeOpened) {
  dir_.write_file("plain", "a file where the log directory should be");
  const auto result = install("info", prefix("plain/quorvane.log"), false);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "Not a directory");
}

}  // namespace
}  // namespace quorvane::log

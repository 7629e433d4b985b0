// Start-up of the real binary: command line, configuration failures, the first log
// lines on standard output, colours and the daily log file.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "support/help_text.hpp"
#include "support/process.hpp"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

// Bounds runs that must end by themselves; kOutputLimit bounds the wait for a log line or a port
// of a server that keeps running.
constexpr auto kExitLimit = 20s;
constexpr auto kOutputLimit = 20s;

// A working directory and an empty per-user configuration directory, so that no
// configuration outside the test is ever found.
class Startup : public testing::Test {
 protected:
  // Builds the common process set-up. NO_COLOR is removed so that the caller's environment cannot
  // change the output; tests that want it append it to set_env, which relies on set_env winning
  // over the unset_env entry.
  ProcessOptions options(std::vector<std::string> args) const {
    ProcessOptions o;
    o.binary = QUORVANE_BINARY;
    o.args = std::move(args);
    o.cwd = cwd_.path();
    o.set_env = {{"XDG_CONFIG_HOME", xdg_.path().string()}};
    o.unset_env = {"NO_COLOR", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                   "all_proxy", "ALL_PROXY"};
    return o;
  }
  // For invocations that are expected to exit. Tests of a running server construct a Process from
  // options() instead, so that they can look at its output while it runs.
  RunResult run(std::vector<std::string> args) const {
    return run_process(options(std::move(args)), kExitLimit);
  }
  // A configuration that lets the server start on `port` without reaching anything
  // outside the machine.
  static std::string config_text(std::uint16_t port, std::string_view logging = "") {
    const std::string dead = std::to_string(free_tcp_port());
    return "server:\n  bind: \"127.0.0.1:" + std::to_string(port) + "\"\n" +
           "  upstream-url: \"http://127.0.0.1:" + dead + "/v1\"\n" +
           "llm:\n  endpoint: \"http://127.0.0.1:" + dead + "/v1/chat/completions\"\n" +
           "logging:\n" + (logging.empty() ? std::string("  level: info\n") : std::string(logging));
  }
  // The server writes this line before it binds: PortInUseIsAnIoErrorAfterTheStartLines finds it
  // although binding fails. Seeing it therefore does not prove that the port accepts connections;
  // wait_for_tcp_port does that.
  static std::string bind_line(std::uint16_t port) {
    return "Starting QUORVANE proxy server on 127.0.0.1:" + std::to_string(port);
  }

  // Relative paths in arguments and configurations, such as quorvane.yaml or logs/quorvane.log,
  // resolve against this directory.
  TempDir cwd_;
  TempDir xdg_;
};

// Splits at newlines without keeping them. A final newline adds no empty line, but blank lines in
// between count: "a\n\nb\n" gives "a", "" and "b", and empty text gives no lines. The tests that
// compare line counts depend on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // The last line may lack its newline; it then runs to the end of the text, and the next start
    // lies past the end, which stops the loop.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Today's date in UTC, in the form the daily log file carries as its suffix, for example
// quorvane.log.2024-01-31. The ten characters and the terminator fit the buffer.
std::string utc_date() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[16];
  std::strftime(text, sizeof(text), "%Y-%m-%d", &parts);
  return text;
}

TEST_F(Startup, HelpIsPrintedByteForByte) {
  for (const char* flag : {"--help", "-h"}) {
    const auto result = run({flag});
    EXPECT_EQ(result.status, 0) << flag;
    EXPECT_EQ(result.out, kHelpText) << flag;
    EXPECT_EQ(result.err, "") << flag;
  }
}

TEST_F(Startup, VersionIsPrinted) {
  for (const char* flag : {"--version", "-V"}) {
    const auto result = run({flag});
    EXPECT_EQ(result.status, 0) << flag;
    EXPECT_EQ(result.out, "quorvane 0.1.0\n") << flag;
    EXPECT_EQ(result.err, "") << flag;
  }
}

// The directory holds no configuration and a.yaml does not exist, yet the usage error is what gets
// reported: arguments are checked before any file is looked up. Status 2 sets these apart from
// configuration errors, which exit with 1.
TEST_F(Startup, UsageErrorsExitWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Every usage message ends with this same text, so each case spells out only its first line.
  const std::string usage_tail =
      "\n\nUsage: quorvane [OPTIONS]\n\nFor more information, try '--help'.\n";
  const std::vector<Case> cases = {
      {{"--foo"}, "error: unexpected argument '--foo' found" + usage_tail},
      {{"stray"}, "error: unexpected argument 'stray' found" + usage_tail},
      {{"--config"},
       "error: a value is required for '--config <CONFIG>' but none was supplied" + usage_tail},
      {{"-l"},
       "error: a value is required for '--log-level <LOG_LEVEL>' but none was supplied" + usage_tail},
      {{"-c", "a.yaml", "--config=b.yaml"},
       "error: the argument '--config <CONFIG>' cannot be used multiple times" + usage_tail},
      {{"-l", "info", "--log-level", "warn"},
       "error: the argument '--log-level <LOG_LEVEL>' cannot be used multiple times" +
           usage_tail},
  };
  for (const auto& c : cases) {
    const auto result = run(c.args);
    // The first argument labels the failure, so each case needs at least one.
    EXPECT_EQ(result.status, 2) << c.args[0];
    EXPECT_EQ(result.out, "") << c.args[0];
    EXPECT_EQ(result.err, c.err) << c.args[0];
  }
}

TEST_F(Startup, MissingConfigurationIsNotFound) {
  const auto result = run({});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // The file name is quoted inside a message that is itself printed as a quoted string, hence the
  // backslashes in the expected output.
  EXPECT_EQ(result.err,
            "Error: NotFound(\"Configuration file not found: \\\"quorvane.yaml\\\". Create one "
            "from config/default.yaml\")\n");
}

TEST_F(Startup, ValidationRulesAreReportedInOrder) {
  struct Case {
    std::string yaml;
    std::string message;
  };
  // Several inputs break two rules at once to pin the order: an empty bind address hides the empty
  // endpoint, and max-dimension 0 hides jpeg-quality 0. The last case shows that the quality is
  // checked even when the pipeline is disabled. Keys are written with hyphens, while messages name
  // them with underscores.
  const std::vector<Case> cases = {
      {"server:\n  bind: \"\"\nllm:\n  endpoint: \"\"\n", "server.bind must not be empty"},
      {"llm:\n  endpoint: \"\"\n", "llm.endpoint must not be empty"},
      {"routing:\n  confidence-threshold: 1.01\n",
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"routing:\n  confidence-threshold: -0.1\n",
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"image-pipeline:\n  max-dimension: 0\n  jpeg-quality: 0\n",
       "image_pipeline.max_dimension must be greater than 0"},
      {"image-pipeline:\n  jpeg-quality: 0\n",
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"image-pipeline:\n  enabled: false\n  jpeg-quality: 101\n",
       "image_pipeline.jpeg_quality must be between 1 and 100"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, which the run finds by its default name because no
    // argument is given.
    cwd_.write_file("quorvane.yaml", c.yaml);
    const auto result = run({});
    EXPECT_EQ(result.status, 1) << c.yaml;
    EXPECT_EQ(result.out, "") << c.yaml;
    EXPECT_EQ(result.err, "Error: Validation(\"" + c.message + "\")\n") << c.yaml;
  }
}

TEST_F(Startup, UnreadableConfigurationsAreReported) {
  struct Case {
    std::vector<std::string> args;
    std::string prefix;
  };
  cwd_.write_file("dup.yaml", "server:\n  bind: \"127.0.0.1:1\"\n  bind: \"127.0.0.1:1\"\n");
  // The byte 0xE9 followed by a quote is not valid UTF-8. The expected prefix is FileRead, so bad
  // encoding counts as a failure to read, whereas the duplicate key above counts as a failure to
  // parse.
  cwd_.write_file("latin1.yaml", "logging:\n  level: \"caf\xe9\"\n");
  std::filesystem::create_directory(cwd_.path() / "a-directory.yaml");
  const std::vector<Case> cases = {
      {{"-c", "dup.yaml"}, "Error: Parse("},
      {{"-c", "latin1.yaml"}, "Error: FileRead("},
      {{"--config", "a-directory.yaml"}, "Error: FileRead("},
  };
  for (const auto& c : cases) {
    const auto result = run(c.args);
    EXPECT_EQ(result.status, 1) << c.args[1];
    EXPECT_EQ(result.out, "") << c.args[1];
    EXPECT_TRUE(result.err.starts_with(c.prefix)) << c.args[1] << ": " << result.err;
    // The wording after the prefix is left open, but the whole error has to stay on one line.
    EXPECT_EQ(lines_of(result.err).size(), 1U) << result.err;
  }
}

TEST_F(Startup, HostNameAsBindAddressIsRejected) {
  // The port is valid, so it is the name in place of a numeric address that must be refused; it is
  // not resolved.
  cwd_.write_file("quorvane.yaml", "server:\n  bind: \"localhost:8080\"\n");
  const auto result = run({});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.starts_with("Error: Config(Validation(\"Invalid bind address: "))
      << result.err;
}

TEST_F(Startup, LogsBannerAndConfigurationPathThenListens) {
  const auto port = free_tcp_port();
  cwd_.write_file("quorvane.yaml", config_text(port));
  auto o = options({});
  // Without this, colour codes would sit inside the lines and the patterns below, which must match
  // whole lines, would fail.
  o.set_env.emplace_back("NO_COLOR", "1");
  Process server(o);
  ASSERT_TRUE(server.started()) << server.start_error();
  // The awaited line is the third one, so the two before it have arrived as well once this
  // returns.
  ASSERT_TRUE(server.wait_for_stdout(bind_line(port), kOutputLimit)) << server.stderr_text();
  const auto lines = lines_of(server.stdout_text());
  ASSERT_GE(lines.size(), 3U);
  // Microseconds always have six digits, INFO is preceded by two spaces, and the thread number has
  // at least two digits. A change in any of these breaks the match.
  const std::string stamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO ThreadId\(\d{2,}\) )";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + "quorvane: Starting QUORVANE v0\\.1\\.0")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(stamp + R"(quorvane: Configuration loaded from: "quorvane\.yaml")")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(
      lines[2], std::regex(stamp + "quorvane::server: Starting QUORVANE proxy server on 127\\.0\\.0\\.1:" +
                           std::to_string(port))))
      << lines[2];
  // Needs its own wait, because the line seen above is logged before the port is open.
  EXPECT_TRUE(wait_for_tcp_port(port, kOutputLimit));
  EXPECT_EQ(server.stderr_text(), "");
}

TEST_F(Startup, FallbackFileIsUsedButCommandLinePathIsNamed) {
  const auto port = free_tcp_port();
  // There is no quorvane.yaml here, so the server can only learn this port from the fallback file.
  cwd_.write_file("config/default.yaml", config_text(port));
  Process server(options({}));
  ASSERT_TRUE(server.wait_for_stdout(bind_line(port), kOutputLimit)) << server.stderr_text();
  const auto out = server.stdout_text();
  EXPECT_NE(out.find("Configuration loaded from: \"quorvane.yaml\""), std::string::npos) << out;
  // The log must keep naming the requested path and not mention the file that was really read.
  EXPECT_EQ(out.find("config/default.yaml"), std::string::npos) << out;
}

// The bind address appears only under the anchor, so the start line with this port proves that the
// merge key was resolved into the server section. The extra top-level key that holds the anchor
// must be tolerated too.
TEST_F(Startup, MergeKeyIsAccepted) {
  const auto port = free_tcp_port();
  const std::string dead = std::to_string(free_tcp_port());
  cwd_.write_file("merged.yaml",
                  "shared: &listen\n  bind: \"127.0.0.1:" + std::to_string(port) + "\"\n" +
                      "  upstream-url: \"http://127.0.0.1:" + dead + "/v1\"\n" +
                      "server:\n  <<: *listen\n  upstream-timeout-secs: 5\n" +
                      "llm:\n  endpoint: \"http://127.0.0.1:" + dead + "/v1/chat/completions\"\n");
  Process server(options({"-c", "merged.yaml"}));
  EXPECT_TRUE(server.wait_for_stdout(bind_line(port), kOutputLimit)) << server.stderr_text();
  EXPECT_NE(server.stdout_text().find("Configuration loaded from: \"merged.yaml\""),
            std::string::npos);
}

TEST_F(Startup, CommandLineLogLevelWinsOverConfiguration) {
  const auto port = free_tcp_port();
  cwd_.write_file("quorvane.yaml", config_text(port, "  level: warn\n"));
  {
    // The inner scope destroys this process before the second one starts with the same
    // configuration and port.
    Process quiet(options({}));
    // At level warn a normal start prints nothing, so readiness has to be taken from the port
    // instead of the output.
    ASSERT_TRUE(wait_for_tcp_port(port, kOutputLimit)) << quiet.stderr_text();
    EXPECT_EQ(quiet.stdout_text(), "");
  }
  Process loud(options({"--log-level", "debug"}));
  EXPECT_TRUE(loud.wait_for_stdout("Starting QUORVANE v0.1.0", kOutputLimit))
      << loud.stderr_text();
}

TEST_F(Startup, FiltersThatLetNothingThroughLogNothing) {
  // A lone "verbose" is accepted as a filter that matches none of the start lines. It differs from
  // "info,x=verbose" in the next test, where the word stands in place of a level and the filter is
  // rejected.
  for (const char* filter : {"", "verbose", "quorvane=off"}) {
    const auto port = free_tcp_port();
    cwd_.write_file("quorvane.yaml", config_text(port));
    Process server(options({"--log-level", filter}));
    ASSERT_TRUE(wait_for_tcp_port(port, kOutputLimit)) << filter << server.stderr_text();
    // The configuration asks for info, so silence shows that the command line filter replaced it.
    // The check comes after the port has opened, when the start lines would already have been
    // logged.
    EXPECT_EQ(server.stdout_text(), "") << filter;
  }
}

TEST_F(Startup, UnparsableFilterFallsBackToInfo) {
  const auto port = free_tcp_port();
  cwd_.write_file("quorvane.yaml", config_text(port));
  Process server(options({"-l", "info,x=verbose"}));
  EXPECT_TRUE(server.wait_for_stdout(bind_line(port), kOutputLimit)) << server.stderr_text();
  EXPECT_NE(server.stdout_text().find("Starting QUORVANE v0.1.0"), std::string::npos);
}

TEST_F(Startup, NoColorRemovesColoursOnlyWhenNotEmpty) {
  struct Case {
    // No value means the variable stays unset, which is a separate case from a variable that is
    // set but empty.
    std::optional<std::string> no_color;
    bool coloured;
  };
  const std::vector<Case> cases = {{std::nullopt, true}, {"", true}, {"1", false}};
  for (const auto& c : cases) {
    const auto port = free_tcp_port();
    cwd_.write_file("quorvane.yaml", config_text(port));
    auto o = options({});
    if (c.no_color) o.set_env.emplace_back("NO_COLOR", *c.no_color);
    Process server(o);
    ASSERT_TRUE(server.wait_for_stdout(bind_line(port), kOutputLimit)) << server.stderr_text();
    // ESC followed by a bracket begins a terminal colour sequence; finding it anywhere in the
    // output counts as coloured.
    EXPECT_EQ(server.stdout_text().find("\x1b[") != std::string::npos, c.coloured)
        << c.no_color.value_or("(unset)");
  }
}

TEST_F(Startup, DailyLogFileReceivesLinesWithoutThreadId) {
  const auto port = free_tcp_port();
  // The logs directory is not created by the test, so the server has to create it. No level is set
  // either, and the INFO lines expected below come from the default.
  cwd_.write_file("quorvane.yaml", config_text(port, "  file: logs/quorvane.log\n"));
  auto o = options({});
  o.set_env.emplace_back("NO_COLOR", "1");
  Process server(o);
  ASSERT_TRUE(server.wait_for_stdout(bind_line(port), kOutputLimit)) << server.stderr_text();
  // The file is written by a background thread: give it a moment.
  const auto deadline = std::chrono::steady_clock::now() + kOutputLimit;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    // The name is computed anew on each pass, so a wait that crosses midnight UTC moves on to the
    // new day's file.
    text = read_file(cwd_.path() / "logs" / ("quorvane.log." + utc_date()));
    // This is the last of the three start lines, so the file is complete for this test once it
    // shows up.
    if (text.find(bind_line(port)) != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 3U) << text;
  const std::string stamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO )";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + "quorvane: Starting QUORVANE v0\\.1\\.0")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(stamp + R"(quorvane: Configuration loaded from: "quorvane\.yaml")")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(stamp + "quorvane::server: " + bind_line(port))))
      << lines[2];
}

TEST_F(Startup, LogFileThatCannotBeOpenedStopsStartUp) {
  // A regular file takes the name of the log directory, so the directory can be neither created
  // nor entered.
  cwd_.write_file("blocker", "a file where the log directory should be");
  cwd_.write_file("quorvane.yaml", config_text(free_tcp_port(), "  file: blocker/quorvane.log\n"));
  const auto result = run({});
  ASSERT_TRUE(result.status.has_value());
  EXPECT_NE(*result.status, 0);
  EXPECT_TRUE(result.err.starts_with("initializing rolling file appender failed")) << result.err;
  // Even the banner is missing, so the log file has to be opened before the first line is logged.
  EXPECT_EQ(result.out, "");
}

TEST_F(Startup, PortInUseIsAnIoErrorAfterTheStartLines) {
  // SOCK_CLOEXEC keeps the started server from inheriting this socket, so the port is held by the
  // test process alone.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // The port field is still zero, so the kernel picks a free port; getsockname below reads back
  // which one. Binding first and asking afterwards leaves no gap in which another process could
  // take it.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const auto port = ntohs(address.sin_port);
  cwd_.write_file("quorvane.yaml", config_text(port));
  // The holder must stay open until this returns, otherwise the server could bind and would keep
  // running until the limit.
  const auto result = run({});
  ::close(holder);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.starts_with("Error: Io(")) << result.err;
  EXPECT_EQ(lines_of(result.err).size(), 1U) << result.err;
  const auto lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 3U) << result.out;
  EXPECT_NE(lines[2].find(bind_line(port)), std::string::npos);
}

}  // namespace
}  // namespace quorvane::test

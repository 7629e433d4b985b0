/*
 * Checks the command-line parser with two tables: command lines that must lead to a run with given
 * option values, and command lines that must end the program with a status and exact text. Both go
 * through one small helper, and each case compares the printed texts as well, so a run that also
 * prints something fails. The expected error texts come from three builders that fix the program
 * name as quorvane, which is why a separate test covers other names.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "support/help_text.hpp"

namespace quorvane::cli {
namespace {

// Taking the vector by value lets a test pass argv as a braced list. Element 0 is the program
// name, as in main.
ParseOutcome parse(std::vector<const char*> argv) { return parse_args(argv); }

// An empty log_level optional means the option was not given, which is different from given as an
// empty string: "--log-level=" must yield "".
struct RunCase {
  std::vector<const char*> argv;
  std::string config;
  std::optional<std::string> log_level;
};

class ParseRun : public testing::TestWithParam<RunCase> {};

TEST_P(ParseRun, TakesOptionValues) {
  const auto& c = GetParam();
  const auto outcome = parse(c.argv);
  ASSERT_EQ(outcome.action, ParseOutcome::Action::Run) << outcome.err;
  EXPECT_EQ(outcome.args.config, c.config);
  EXPECT_EQ(outcome.args.log_level, c.log_level);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
}

// A single "=" after a short option is dropped, so "-c=a.yaml" gives "a.yaml" and not "=a.yaml". A
// lone "-" counts as a value, and a trailing "--" with nothing after it is accepted.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseRun,
    testing::Values(
        RunCase{{"quorvane"}, "quorvane.yaml", std::nullopt},
        RunCase{{"quorvane", "-c", "a.yaml"}, "a.yaml", std::nullopt},
        RunCase{{"quorvane", "--config", "a.yaml"}, "a.yaml", std::nullopt},
        RunCase{{"quorvane", "--config=a.yaml"}, "a.yaml", std::nullopt},
        RunCase{{"quorvane", "-ca.yaml"}, "a.yaml", std::nullopt},
        RunCase{{"quorvane", "-c=a.yaml"}, "a.yaml", std::nullopt},
        RunCase{{"quorvane", "-l", "debug"}, "quorvane.yaml", "debug"},
        RunCase{{"quorvane", "--log-level", "warn,quorvane::llm=trace"}, "quorvane.yaml",
                "warn,quorvane::llm=trace"},
        RunCase{{"quorvane", "--log-level=DEBUG"}, "quorvane.yaml", "DEBUG"},
        RunCase{{"quorvane", "-ltrace"}, "quorvane.yaml", "trace"},
        RunCase{{"quorvane", "--log-level="}, "quorvane.yaml", ""},
        RunCase{{"quorvane", "-c", "x.yaml", "-l", "info"}, "x.yaml", "info"},
        RunCase{{"quorvane", "--config", "with=equals.yaml"}, "with=equals.yaml", std::nullopt},
        RunCase{{"quorvane", "-c", "-"}, "-", std::nullopt},
        RunCase{{"quorvane", "--"}, "quorvane.yaml", std::nullopt}));

// Help and version end with status 0 and text in out; usage errors end with 2 and text in err. The
// other text must be empty.
struct ExitCase {
  std::vector<const char*> argv;
  int status;
  std::string out;
  std::string err;
};

class ParseExit : public testing::TestWithParam<ExitCase> {};

TEST_P(ParseExit, EndsWithStatusAndText) {
  const auto& c = GetParam();
  const auto outcome = parse(c.argv);
  ASSERT_EQ(outcome.action, ParseOutcome::Action::Exit);
  EXPECT_EQ(outcome.exit_status, c.status);
  EXPECT_EQ(outcome.out, c.out);
  EXPECT_EQ(outcome.err, c.err);
}

// Takes the name without a value: "--foo=1" is reported as '--foo'.
std::string unexpected(std::string_view arg) {
  return "error: unexpected argument '" + std::string(arg) +
         "' found\n\nUsage: quorvane [OPTIONS]\n\nFor more information, try '--help'.\n";
}
// Takes the long spelling with its placeholder, which is reported even when "-c" was typed.
std::string missing(std::string_view option) {
  return "error: a value is required for '" + std::string(option) +
         "' but none was supplied\n\nUsage: quorvane [OPTIONS]\n\nFor more information, try '--help'.\n";
}
std::string twice(std::string_view option) {
  return "error: the argument '" + std::string(option) +
         "' cannot be used multiple times\n\nUsage: quorvane [OPTIONS]\n\nFor more "
         "information, try '--help'.\n";
}

// Arguments are judged from left to right and the first decisive one wins: "--help --bogus" prints
// the help, "--bogus --help" is an error. "-c --help" lacks a value because "--help" is not taken
// as one. An empty "--config=" is refused although an empty "--log-level=" is accepted.
INSTANTIATE_TEST_SUITE_P(
    HelpVersionAndUsageErrors, ParseExit,
    testing::Values(
        ExitCase{{"quorvane", "--help"}, 0, std::string(test::kHelpText), ""},
        ExitCase{{"quorvane", "-h"}, 0, std::string(test::kHelpText), ""},
        ExitCase{{"/usr/local/bin/quorvane", "-h"}, 0, std::string(test::kHelpText), ""},
        ExitCase{{"quorvane", "-V"}, 0, "quorvane 0.1.0\n", ""},
        ExitCase{{"quorvane", "--version"}, 0, "quorvane 0.1.0\n", ""},
        ExitCase{{"quorvane", "-c", "a.yaml", "--version"}, 0, "quorvane 0.1.0\n", ""},
        ExitCase{{"quorvane", "--help", "--bogus"}, 0, std::string(test::kHelpText), ""},
        ExitCase{{"quorvane", "--foo"}, 2, "", unexpected("--foo")},
        ExitCase{{"quorvane", "--foo=1"}, 2, "", unexpected("--foo")},
        ExitCase{{"quorvane", "-x"}, 2, "", unexpected("-x")},
        ExitCase{{"quorvane", "stray"}, 2, "", unexpected("stray")},
        ExitCase{{"quorvane", "--", "-c"}, 2, "", unexpected("-c")},
        ExitCase{{"quorvane", "--bogus", "--help"}, 2, "", unexpected("--bogus")},
        ExitCase{{"quorvane", "-c"}, 2, "", missing("--config <CONFIG>")},
        ExitCase{{"quorvane", "--config"}, 2, "", missing("--config <CONFIG>")},
        ExitCase{{"quorvane", "--config="}, 2, "", missing("--config <CONFIG>")},
        ExitCase{{"quorvane", "-c", "--help"}, 2, "", missing("--config <CONFIG>")},
        ExitCase{{"quorvane", "-l"}, 2, "", missing("--log-level <LOG_LEVEL>")},
        ExitCase{{"quorvane", "--log-level"}, 2, "", missing("--log-level <LOG_LEVEL>")},
        ExitCase{{"quorvane", "-c", "a", "--config", "b"}, 2, "", twice("--config <CONFIG>")},
        ExitCase{{"quorvane", "--config=a", "-cb"}, 2, "", twice("--config <CONFIG>")},
        ExitCase{{"quorvane", "-l", "info", "-l", "debug"}, 2, "",
                 twice("--log-level <LOG_LEVEL>")}));

// The usage line shows the last path component of argv[0]: "./build/qv" becomes "qv".
TEST(ParseArgs, UsageLineNamesProgramAsInvoked) {
  const auto help = parse({"./build/qv", "--help"});
  EXPECT_NE(help.out.find("\nUsage: qv [OPTIONS]\n"), std::string::npos) << help.out;
  const auto error = parse({"/opt/qv", "--nope"});
  EXPECT_EQ(error.err,
            "error: unexpected argument '--nope' found\n\nUsage: qv [OPTIONS]\n\nFor more "
            "information, try '--help'.\n");
}

}  // namespace
}  // namespace quorvane::cli

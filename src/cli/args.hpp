#pragma once
// The command line: -c/--config, -l/--log-level, -h/--help, -V/--version.

#include <optional>
#include <span>
#include <string>

namespace quorvane::cli {

struct Args {
  std::string config = "quorvane.yaml";
  std::optional<std::string> log_level;
};

// What the process does after parsing.
struct ParseOutcome {
  enum class Action { Run, Exit };
  Action action = Action::Run;
  Args args;                 // when Run
  int exit_status = 0;       // when Exit: 0 for --help/--version, 2 for usage errors
  std::string out;           // text for standard output (help, version)
  std::string err;           // text for standard error (usage errors)
};

// argv[0] is the program's file name as invoked (shown in the usage line).
ParseOutcome parse_args(std::span<const char* const> argv);

}  // namespace quorvane::cli

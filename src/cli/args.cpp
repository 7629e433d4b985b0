// Hand-written parser for the four options. Options are taken in order: the first
// of --help, --version or a usage error ends parsing.

#include "cli/args.hpp"

#include <array>
#include <string_view>

namespace quorvane::cli {
namespace {

// Walks the argument list once and turns it into a ParseOutcome: either the settings to run with,
// or text and an exit status. Long and short spellings are split in different places, but both end
// in one routine that checks values against a constant option table and stores them. Finishing
// with help, version or an error raises a shared flag that stops the loops, so nothing after that
// argument is examined. A separate value is consumed by advancing the same index the main loop
// uses.
constexpr std::string_view kVersionText = "quorvane 0.1.0\n";
constexpr std::string_view kDescription =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs";
constexpr std::string_view kOptionsHelp =
    "Options:\n"
    "  -c, --config <CONFIG>        Configuration file path [default: quorvane.yaml]\n"
    "  -l, --log-level <LOG_LEVEL>  Log level (trace, debug, info, warn, error)\n"
    "  -h, --help                   Print help\n"
    "  -V, --version                Print version\n";
constexpr std::string_view kMoreInfo = "For more information, try '--help'.\n";

enum class OptionId { Config, LogLevel, Help, Version };

struct OptionSpec {
  OptionId id;
  char short_name;
  std::string_view long_name;
  std::string_view display;  // how usage errors name the option
  bool takes_value;
  bool empty_allowed;  // an empty log filter is a filter; an empty path is no path
};
constexpr std::array<OptionSpec, 4> kOptions{{
    {OptionId::Config, 'c', "config", "--config <CONFIG>", true, false},
    {OptionId::LogLevel, 'l', "log-level", "--log-level <LOG_LEVEL>", true, true},
    {OptionId::Help, 'h', "help", "--help", false, false},
    {OptionId::Version, 'V', "version", "--version", false, false},
}};

// Matches the whole name, so an abbreviation such as "--conf" is not found. The result points into
// the constant table, or is null when nothing matches.
const OptionSpec* find_long(std::string_view name) {
  for (const auto& option : kOptions) {
    if (option.long_name == name) return &option;
  }
  return nullptr;
}

const OptionSpec* find_short(char name) {
  for (const auto& option : kOptions) {
    if (option.short_name == name) return &option;
  }
  return nullptr;
}

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

class Parser {
 public:
  explicit Parser(std::span<const char* const> argv)
      : argv_(argv),
        program_(argv.empty() || argv[0] == nullptr ? std::string_view("quorvane")
                                                    : file_name(argv[0])) {}

  ParseOutcome run() {
    // Starts at 1 because argv[0] is the program name; an empty list leaves the default outcome,
    // Run.
    for (index_ = 1; index_ < argv_.size() && !done_; ++index_) {
      const std::string_view arg = argv_[index_];
      if (arg == "--") {
        end_of_options_ = true;
      } else if (!end_of_options_ && arg.starts_with("--")) {
        take_long(arg.substr(2));
      } else if (!end_of_options_ && arg.size() > 1 && arg.front() == '-') {
        take_shorts(arg.substr(1));
      } else {
        // There are no positional arguments: a plain word, a lone "-" or anything but "--" after
        // "--" is a usage error.
        unexpected_argument(arg);
      }
    }
    return std::move(outcome_);
  }

 private:
  void take_long(std::string_view body) {
    const auto equals = body.find('=');
    // Without '=' the position is npos, and substr then yields the whole body.
    const auto name = body.substr(0, equals);
    const OptionSpec* option = find_long(name);
    if (option == nullptr) return unexpected_argument(std::string("--").append(name));
    if (equals == std::string_view::npos) return take(*option, std::nullopt);
    // "--config=" passes an attached but empty value, which differs from none: the next argument
    // is not taken in its place.
    take(*option, body.substr(equals + 1));
  }

  // A cluster of short flags ("-hV") that may end in an option with its value
  // attached ("-cFILE", "-c=FILE").
  void take_shorts(std::string_view cluster) {
    for (std::size_t i = 0; i < cluster.size() && !done_; ++i) {
      const OptionSpec* option = find_short(cluster[i]);
      if (option == nullptr) return unexpected_argument(std::string("-").append(1, cluster[i]));
      if (!option->takes_value) {
        take(*option, std::nullopt);
        continue;
      }
      auto rest = cluster.substr(i + 1);
      if (rest.starts_with('=')) rest.remove_prefix(1);
      // For "-c" alone nothing is attached, so the value may come from the next argument. "-l="
      // also leaves rest empty, but the cluster goes on after the letter, so it counts as an
      // attached empty value.
      return take(*option, rest.empty() && i + 1 == cluster.size()
                               ? std::nullopt
                               : std::optional<std::string_view>(rest));
    }
  }

  void take(const OptionSpec& option, std::optional<std::string_view> attached) {
    if (!option.takes_value) {
      if (attached) return unexpected_value(*attached, option);
      return finish_with_text(option.id == OptionId::Help ? help_text() : std::string(kVersionText));
    }
    std::optional<std::string_view> value = attached;
    // An attached value wins; otherwise the next argument is used unless it looks like an option.
    // Advancing index_ here keeps the main loop from reading the value again as an argument.
    if (!value && index_ + 1 < argv_.size() && !looks_like_option(argv_[index_ + 1])) {
      value = argv_[++index_];
    }
    if (!value || (value->empty() && !option.empty_allowed)) return missing_value(option);

    std::optional<std::string>* slot = nullptr;
    if (option.id == OptionId::Config) {
      slot = &config_;
    } else {
      slot = &outcome_.args.log_level;
    }
    if (slot->has_value()) return used_twice(option);
    *slot = std::string(*value);
    if (option.id == OptionId::Config) outcome_.args.config = **slot;
  }

  // A lone "-" can be a value, while "--" cannot. A value starting with a dash has to be attached,
  // as in "-c=-x.yaml".
  static bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

  std::string help_text() const {
    std::string text(kDescription);
    text.append("\n\n").append(usage_line()).append("\n").append(kOptionsHelp);
    return text;
  }

  std::string usage_line() const {
    return std::string("Usage: ").append(program_).append(" [OPTIONS]\n");
  }

  void finish_with_text(std::string text) {
    outcome_.action = ParseOutcome::Action::Exit;
    outcome_.exit_status = 0;
    outcome_.out = std::move(text);
    done_ = true;
  }

  // Every usage error: the message, the usage line, the pointer to --help; status 2.
  void fail(std::string_view message) {
    // Arguments stored before the error stay in the outcome, so args is meaningful only when the
    // action is Run.
    outcome_.action = ParseOutcome::Action::Exit;
    outcome_.exit_status = 2;
    outcome_.err.assign("error: ").append(message).append("\n\n");
    outcome_.err.append(usage_line()).append("\n").append(kMoreInfo);
    done_ = true;
  }

  void unexpected_argument(std::string_view arg) {
    fail("unexpected argument '" + std::string(arg) + "' found");
  }
  void unexpected_value(std::string_view value, const OptionSpec& option) {
    fail("unexpected value '" + std::string(value) + "' for '" + std::string(option.display) +
             "' found; no more were expected");
  }
  void missing_value(const OptionSpec& option) {
    fail("a value is required for '" + std::string(option.display) +
             "' but none was supplied");
  }
  void used_twice(const OptionSpec& option) {
    fail("the argument '" + std::string(option.display) + "' cannot be used multiple times");
  }

  std::span<const char* const> argv_;
  std::string_view program_;
  std::size_t index_ = 1;
  bool done_ = false;
  bool end_of_options_ = false;
  // Tells a given path from the default: args.config is never empty of a value, so it cannot show
  // a repeated option, whereas log_level can.
  std::optional<std::string> config_;
  ParseOutcome outcome_;
};

}  // namespace

// The parser holds views into argv only during this call; the returned outcome owns its strings.
ParseOutcome parse_args(std::span<const char* const> argv) { return Parser(argv).run(); }

}  // namespace quorvane::cli

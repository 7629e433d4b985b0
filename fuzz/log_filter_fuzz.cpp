// Reads arbitrary bytes as a log filter text (the --log-level option and
// logging.level). Parsing must never crash, the precomputed table must answer as
// the filter does for every target, spaces around the directives must not matter,
// and a line formatted with the text as target and message must end the line.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "log/filter.hpp"
#include "log/format.hpp"

namespace {

using quorvane::log::Filter;
using quorvane::log::FilterTable;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The targets of this system, the input's own directive targets, and targets just
// below and beside them.
std::vector<std::string> probes(std::string_view text) {
  std::vector<std::string> targets{"quorvane",          "quorvane::server", "quorvane::config",
                                   "quorvane::pipeline", "quorvane::intent", "quorvane::llm",
                                   "quorvanex",          "other"};
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    piece = piece.substr(0, piece.find('='));
    targets.emplace_back(piece);
    targets.push_back(std::string(piece) + "::sub");
    targets.push_back(std::string(piece) + "x");
  }
  return targets;
}

// The same text with a space on both sides of every comma and equals sign.
std::string spaced(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == ',' || c == '=') {
      out.push_back(' ');
      out.push_back(c);
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto filter = Filter::parse(text);
  const auto respaced = Filter::parse(spaced(text));
  if (filter.has_value() != respaced.has_value()) die("spaces changed whether the text parses");
  const FilterTable table(Filter::parse_or_info(text));
  const Filter plain = Filter::parse_or_info(text);
  for (const auto& target : probes(text)) {
    if (table.verbosity_for(target) != plain.verbosity_for(target)) die("table differs from filter");
    if (filter && filter->verbosity_for(target) != respaced->verbosity_for(target)) {
      die("spaces changed the answer");
    }
  }

  using namespace std::chrono;
  const quorvane::log::LineParts parts{floor<microseconds>(system_clock::time_point{}),
                                       quorvane::log::Level::Info, text, text, 1, true};
  const std::string line = quorvane::log::format_line(parts);
  if (line.empty() || line.back() != '\n') die("line does not end in a line feed");
  return 0;
}

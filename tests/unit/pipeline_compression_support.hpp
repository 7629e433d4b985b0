#pragma once
// Helpers shared by the compression tests: the corpus under tests/data/compression/
// and the checks every shortened text must pass.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "pipeline/compression/line_shape.hpp"
#include "support/process.hpp"

namespace quorvane::testing {

inline std::filesystem::path compression_corpus_dir() {
  return std::filesystem::path(QUORVANE_SOURCE_DIR) / "tests" / "data" / "compression";
}

using quorvane::test::read_file;

// The lines of a text without their breaks.
inline std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

inline bool is_notice(std::string_view line) {
  return line.find("…") != std::string_view::npos &&
         (line.find(" omitted …") != std::string_view::npos || line.find(" more entries …") != std::string_view::npos ||
          line.find(" more times …") != std::string_view::npos);
}

// A whole line of the text, or the line without its time stamp when the strategy
// drops time stamps.
inline bool has_line(std::string_view text, std::string_view wanted) {
  const std::string_view unstamped = wanted.substr(pipeline::compression::timestamp_length(wanted));
  for (const std::string_view line : lines_of(text)) {
    if (line == wanted || line == unstamped) return true;
  }
  return false;
}

// Every line of `out` that is not a notice is the next matching line of `in`, break
// included: the output is the input with runs of lines replaced by notices.
inline ::testing::AssertionResult kept_lines_are_input_lines(std::string_view in, std::string_view out) {
  std::size_t pos = 0;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t lf = out.find('\n', at);
    const std::size_t end = lf == std::string_view::npos ? out.size() : lf + 1;
    const std::string_view line = out.substr(at, end - at);
    at = end;
    if (is_notice(line)) continue;
    std::size_t found = pos;
    for (;;) {
      found = in.find(line, found);
      if (found == std::string_view::npos) {
        return ::testing::AssertionFailure() << "output line not in the input in order: " << line;
      }
      if (found == 0 || in[found - 1] == '\n') break;
      ++found;
    }
    pos = found + line.size();
  }
  return ::testing::AssertionSuccess();
}

inline config::TextCompressionConfig content_config(bool include_timestamps = false) {
  config::TextCompressionConfig config;
  config.strategy = "content";
  config.include_timestamps = include_timestamps;
  return config;
}

}  // namespace quorvane::testing

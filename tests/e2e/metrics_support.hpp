#pragma once
// Helpers of the metrics end-to-end tests: reading the text format, running the
// Prometheus tools and headless Chromium installed by scripts/bootstrap.

#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "proxy_fixture.hpp"

namespace quorvane::test {

// The sample lines of a scrape: "name{labels}" -> value.
inline std::map<std::string, double> parse_samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// The sum of every sample of `name` whose labels include each of `labels` (text like
// R"(route="remote_only")").
inline double sum_of(const std::map<std::string, double>& samples, std::string_view name,
                     std::initializer_list<std::string_view> labels = {}) {
  double total = 0;
  for (const auto& [series, value] : samples) {
    const std::string_view s = series;
    if (!s.starts_with(name) || (s.size() > name.size() && s[name.size()] != '{')) continue;
    bool all = true;
    for (std::string_view label : labels) all = all && s.find(label) != std::string_view::npos;
    if (all) total += value;
  }
  return total;
}

// A program the bootstrap installs; the test fails (never skips) when it is missing.
inline std::string required_tool(const std::string& path) {
  EXPECT_TRUE(std::filesystem::exists(path)) << path << " is missing: run scripts/bootstrap";
  return path;
}

inline RunResult run_tool(std::string binary, std::vector<std::string> args,
                          std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  ProcessOptions options;
  options.binary = std::move(binary);
  options.args = std::move(args);
  options.unset_env = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  return run_process(std::move(options), limit);
}

// Headless Chromium with the usual flags; the sandbox is left on unless running as root.
inline std::vector<std::string> chromium_args(const TempDir& profile) {
  std::vector<std::string> args{"--headless",      "--disable-gpu", "--hide-scrollbars", "--no-first-run",
                                "--mute-audio",    "--window-size=1280,900",
                                "--user-data-dir=" + profile.path().string()};
  if (geteuid() == 0) args.emplace_back("--no-sandbox");
  return args;
}

}  // namespace quorvane::test

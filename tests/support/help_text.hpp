/*
 * Holds the expected help output as one compile-time constant; the language joins the adjacent
 * literals, so line breaks come only from each "\n", including the one at the end.
 */
#pragma once
// What `quorvane --help` prints, byte for byte.

#include <string_view>

namespace quorvane::test {

constexpr std::string_view kHelpText =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs\n"
    "\n"
    "Usage: quorvane [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -c, --config <CONFIG>        Configuration file path [default: quorvane.yaml]\n"
    "  -l, --log-level <LOG_LEVEL>  Log level (trace, debug, info, warn, error)\n"
    "  -h, --help                   Print help\n"
    "  -V, --version                Print version\n";

}  // namespace quorvane::test

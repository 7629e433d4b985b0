#pragma once
// The notice lines written in place of what was left out, and the comment syntax
// that makes a notice inside a fenced code block read as a comment of its language.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::pipeline::compression {

struct CommentStyle {
  std::string_view open;   // empty: the plain "[… …]" form
  std::string_view close;  // after the text, for block comments
};

// The comment syntax of a fence's info string (its first word, any case); the
// plain form for an unknown or empty one.
CommentStyle comment_style(std::string_view info);
// Whether a fence's info string names output rather than source (empty, text, log,
// console, output …): its failure lines are kept when its middle is left out.
bool is_output_info(std::string_view info);
// Whether a fence's info string names a diff.
bool is_diff_info(std::string_view info);

std::string lines_omitted(std::uint64_t count, CommentStyle style);
std::string frames_omitted(std::uint64_t count);
std::string frames_repeated(std::uint64_t period, std::uint64_t times);
std::string entries_omitted(std::uint64_t count);
std::string hunks_omitted(std::uint64_t count);

}  // namespace quorvane::pipeline::compression

/*
 * Words the notices and decides how a fence's info string affects them. The info string is reduced
 * to a lower-case first word, which is looked up in small tables to find a comment style or to
 * recognise output and diffs. The style then goes to lines_omitted, which wraps its notice in that
 * language's comment marks; the other notices always use square brackets.
 */
#include "pipeline/compression/notices.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace quorvane::pipeline::compression {
namespace {

struct LanguageComment {
  std::string_view language;
  CommentStyle style;
};

constexpr CommentStyle kHash{"#", ""};
constexpr CommentStyle kSlashes{"//", ""};
constexpr CommentStyle kDashes{"--", ""};
// The closing mark carries its own leading space because lines_omitted puts none before it; line
// comment styles leave it empty and so get no trailing space.
constexpr CommentStyle kMarkup{"<!--", " -->"};
constexpr CommentStyle kBlock{"/*", " */"};
constexpr CommentStyle kSemicolon{";", ""};
constexpr CommentStyle kPercent{"%", ""};

// Keys must be lower case, because the word they are compared with has been lower-cased. The first
// match wins, and the array size has to grow with each added entry or the table does not compile.
constexpr std::array<LanguageComment, 68> kLanguages{{
    {"python", kHash},     {"py", kHash},         {"python3", kHash},   {"sh", kHash},
    {"bash", kHash},       {"zsh", kHash},        {"shell", kHash},     {"fish", kHash},
    {"ruby", kHash},       {"rb", kHash},         {"perl", kHash},      {"pl", kHash},
    {"yaml", kHash},       {"yml", kHash},        {"toml", kHash},      {"r", kHash},
    {"makefile", kHash},   {"make", kHash},       {"dockerfile", kHash}, {"cmake", kHash},
    {"powershell", kHash}, {"ps1", kHash},        {"elixir", kHash},    {"nim", kHash},
    {"julia", kHash},      {"c", kSlashes},       {"h", kSlashes},      {"cpp", kSlashes},
    {"c++", kSlashes},     {"cc", kSlashes},      {"cxx", kSlashes},    {"hpp", kSlashes},
    {"java", kSlashes},    {"javascript", kSlashes}, {"js", kSlashes},  {"jsx", kSlashes},
    {"mjs", kSlashes},     {"typescript", kSlashes}, {"ts", kSlashes},  {"tsx", kSlashes},
    {"go", kSlashes},      {"golang", kSlashes},  {"rust", kSlashes},   {"rs", kSlashes},
    {"swift", kSlashes},   {"kotlin", kSlashes},  {"kt", kSlashes},     {"scala", kSlashes},
    {"cs", kSlashes},      {"csharp", kSlashes},  {"php", kSlashes},    {"dart", kSlashes},
    {"groovy", kSlashes},  {"zig", kSlashes},     {"proto", kSlashes},  {"jsonc", kSlashes},
    {"scss", kSlashes},    {"sql", kDashes},      {"lua", kDashes},     {"haskell", kDashes},
    {"hs", kDashes},       {"html", kMarkup},     {"xml", kMarkup},     {"svg", kMarkup},
    {"vue", kMarkup},      {"css", kBlock},       {"lisp", kSemicolon}, {"tex", kPercent},
}};

constexpr std::array<std::string_view, 11> kOutputInfos{
    "",        "text",   "txt",     "log",    "console", "output",
    "plaintext", "stdout", "stderr", "shell-session", "terminal"};

// The first word of an info string, lower-cased into `buffer`.
std::string_view language_of(std::string_view info, std::array<char, 32>& buffer) {
  // When no separator occurs, find_first_of gives npos and min turns it into the full length.
  // "Rust,ignore" ends at 4 and becomes "rust"; "cpp {1}" ends at 3.
  const std::size_t end = std::min(info.find_first_of(" \t{,"), info.size());
  // A first word over 32 bytes would overrun the buffer, so it yields an empty view instead.
  if (end > buffer.size()) return {};
  for (std::size_t i = 0; i < end; ++i) {
    const char c = info[i];
    buffer[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // The view points into the caller's buffer, so that buffer must outlive every use of it.
  return {buffer.data(), end};
}

}  // namespace

CommentStyle comment_style(std::string_view info) {
  std::array<char, 32> buffer{};
  const std::string_view language = language_of(info, buffer);
  for (const LanguageComment& entry : kLanguages) {
    if (entry.language == language) return entry.style;
  }
  // The default style has an empty opening mark, which lines_omitted reads as the request for the
  // bracketed form.
  return {};
}

bool is_output_info(std::string_view info) {
  std::array<char, 32> buffer{};
  const std::string_view language = language_of(info, buffer);
  return std::ranges::find(kOutputInfos, language) != kOutputInfos.end();
}

bool is_diff_info(std::string_view info) {
  std::array<char, 32> buffer{};
  const std::string_view language = language_of(info, buffer);
  return language == "diff" || language == "patch";
}

std::string lines_omitted(std::uint64_t count, CommentStyle style) {
  if (style.open.empty()) return fmt::format("[… {} lines omitted …]", count);
  // A count of 12 gives "# … 12 lines omitted …" for Python and "<!-- … 12 lines omitted … -->"
  // for HTML.
  return fmt::format("{} … {} lines omitted …{}", style.open, count, style.close);
}

std::string frames_omitted(std::uint64_t count) { return fmt::format("[… {} frames omitted …]", count); }

std::string frames_repeated(std::uint64_t period, std::uint64_t times) {
  // A period of 1 gets singular wording; period 3 with times 5 gives "last 3 frames repeated 5
  // more times".
  if (period == 1) return fmt::format("[… frame repeated {} more times …]", times);
  return fmt::format("[… last {} frames repeated {} more times …]", period, times);
}

std::string entries_omitted(std::uint64_t count) { return fmt::format("[… {} more entries …]", count); }

std::string hunks_omitted(std::uint64_t count) { return fmt::format("[… {} more hunks omitted …]", count); }

}  // namespace quorvane::pipeline::compression

// Reads arbitrary bytes as a message text for the content strategy of compression
// (the first three bytes choose small limits and the column switches). The splitter
// and the shorteners must never crash, and the output must keep the invariants:
// every prose block is in it byte for byte, every other line of it is a line of the
// input (in order, break included) or a notice, and it is shorter than the input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pipeline/compression/blocks.hpp"
#include "pipeline/compression/content.hpp"

namespace {

using namespace quorvane::pipeline::compression;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool is_notice(std::string_view line) {
  return line.find("\xE2\x80\xA6") != std::string_view::npos &&
         (line.find(" omitted \xE2\x80\xA6") != std::string_view::npos ||
          line.find(" more entries \xE2\x80\xA6") != std::string_view::npos ||
          line.find(" more times \xE2\x80\xA6") != std::string_view::npos);
}

// The next line of `text` from `at`, its break included.
std::string_view next_line(std::string_view text, std::size_t at) {
  const std::size_t lf = text.find('\n', at);
  return text.substr(at, (lf == std::string_view::npos ? text.size() : lf + 1) - at);
}

void check_lines(std::string_view in, std::string_view out) {
  std::size_t in_at = 0;
  for (std::size_t at = 0; at < out.size();) {
    const std::string_view line = next_line(out, at);
    at += line.size();
    // A line that reads as a notice may also be a kept input line; passing over it
    // without moving on in the input keeps the check sound either way.
    if (is_notice(line)) continue;
    std::size_t probe = in_at;
    while (probe < in.size() && next_line(in, probe) != line) probe += next_line(in, probe).size();
    if (probe >= in.size()) die("an output line is neither an input line in order nor a notice");
    in_at = probe + line.size();
  }
}

void check_prose(std::string_view in, std::string_view out) {
  WorkCount work;
  const Document doc = Document::of(in, work);
  std::size_t at = 0;
  for (const Block& block : split_blocks(doc, work)) {
    if (block.kind != BlockKind::Prose) continue;
    const std::size_t begin = doc.lines[block.first].begin;
    const std::string_view prose = in.substr(begin, doc.lines[block.last - 1].next - begin);
    const std::size_t found = out.find(prose, at);
    if (found == std::string_view::npos) die("a prose block is not in the output byte for byte");
    at = found + prose.size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  quorvane::config::TextCompressionConfig config;
  config.strategy = "content";
  config.max_lines_per_file = data[0] % 16;
  config.max_files_in_listing = data[1] % 16;
  config.max_diff_hunks = data[2] % 4;
  const std::string_view text(reinterpret_cast<const char*>(data) + 3, size - 3);

  config.include_file_sizes = true;
  config.include_timestamps = true;
  WorkCount work;
  if (const auto out = shorten_text(text, config, work)) {
    if (out->size() >= text.size()) die("the output is not shorter than the input");
    check_lines(text, *out);
    check_prose(text, *out);
  }

  // Dropping columns rewrites kept lines; the output still only shrinks.
  config.include_file_sizes = (data[2] & 0x10) != 0;
  config.include_timestamps = false;
  WorkCount dropped_work;
  if (const auto out = shorten_text(text, config, dropped_work)) {
    if (out->size() >= text.size()) die("the output with columns dropped is not shorter than the input");
    check_prose(text, *out);
  }
  return 0;
}

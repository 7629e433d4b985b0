// The content strategy's whole output over the corpus, pinned by digest: any change
// to a single output byte (a kept line, a notice, a line break) under any of the
// configurations below fails here. Rules may be tuned on purpose; then the digests
// are updated with the reason in the commit. Speed work must leave them alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/compression/content.hpp"
#include "pipeline_compression_support.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::pipeline::compression::shorten_text;
using quorvane::pipeline::compression::WorkCount;
using namespace quorvane::testing;

// FNV-1a, 64 bits: stable across compilers and runs, unlike std::hash.
struct Digest {
  std::uint64_t value = 14695981039346656037ULL;
  void add(std::string_view bytes) {
    for (const char c : bytes) {
      value ^= static_cast<unsigned char>(c);
      value *= 1099511628211ULL;
    }
  }
};

std::vector<std::string> corpus_texts() {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(compression_corpus_dir())) {
    if (entry.path().extension() == ".txt") paths.push_back(entry.path());
  }
  std::ranges::sort(paths);
  std::vector<std::string> texts;
  for (const fs::path& path : paths) texts.push_back(read_file(path));
  return texts;
}

// Each item alone, then all of them in one text (blocks meeting across items), then
// that text three times with CRLF breaks.
std::uint64_t digest_of_outputs(const quorvane::config::TextCompressionConfig& config) {
  std::vector<std::string> texts = corpus_texts();
  std::string all;
  for (const std::string& text : texts) all += text + "\n";
  std::string crlf;
  for (int copy = 0; copy < 3; ++copy) {
    for (const char c : all) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
  }
  texts.push_back(all);
  texts.push_back(crlf);
  Digest digest;
  for (const std::string& text : texts) {
    WorkCount work;
    const auto out = shorten_text(text, config, work);
    digest.add(out ? "shortened\n" : "unchanged\n");
    if (out) digest.add(*out);
    digest.add("\n--\n");
  }
  return digest.value;
}

struct PinnedCase {
  const char* name;
  std::uint64_t max_lines_per_file;
  std::uint64_t max_files_in_listing;
  std::uint64_t max_diff_hunks;
  bool include_file_sizes;
  bool include_timestamps;
  std::uint64_t digest;
};

TEST(CompressionPinned, WholeOutputsOverTheCorpusStayByteForByte) {
  const std::vector<PinnedCase> cases{
      {"built-in limits", 50, 20, 10, true, false, 14414977341122275985ULL},
      {"time stamps kept", 50, 20, 10, true, true, 6355161053100497589ULL},
      {"tight limits, no sizes", 6, 3, 1, false, false, 9617488353318039660ULL},
      {"one line of each", 1, 1, 0, false, true, 9062902798484624670ULL},
  };
  for (const PinnedCase& c : cases) {
    auto config = content_config(c.include_timestamps);
    config.max_lines_per_file = c.max_lines_per_file;
    config.max_files_in_listing = c.max_files_in_listing;
    config.max_diff_hunks = c.max_diff_hunks;
    config.include_file_sizes = c.include_file_sizes;
    EXPECT_EQ(digest_of_outputs(config), c.digest) << c.name;
  }
}

}  // namespace

// The content strategy over the corpus of realistic pastes: each item names the
// lines that must survive (the question, the error line) and whether anything is
// to be shortened at all.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pipeline/compression/content.hpp"
#include "pipeline/context_compressor.hpp"
#include "pipeline_compression_support.hpp"
#include "types/chat.hpp"

namespace {

namespace fs = std::filesystem;
using quorvane::pipeline::compression::shorten_text;
using quorvane::pipeline::compression::WorkCount;
using namespace quorvane::testing;

struct Expectation {
  std::vector<std::string> keep;  // whole lines the output must hold
  bool shortened = false;
};

Expectation read_expectation(const fs::path& path) {
  Expectation expectation;
  const std::string text = read_file(path);
  for (const std::string_view line : lines_of(text)) {
    const std::size_t colon = line.find(": ");
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 2);
    if (key == "shortened") expectation.shortened = value == "yes";
    if (key == "question" || key == "error" || key == "keep") expectation.keep.emplace_back(value);
  }
  return expectation;
}

std::vector<fs::path> single_text_items() {
  std::vector<fs::path> items;
  for (const auto& entry : fs::directory_iterator(compression_corpus_dir())) {
    const fs::path& path = entry.path();
    if (path.extension() == ".txt" && path.stem().extension().empty()) items.push_back(path);
  }
  std::ranges::sort(items);
  return items;
}

TEST(CompressionCorpus, ContentKeepsQuestionAndErrorAndShortensOnlyPastes) {
  const auto items = single_text_items();
  ASSERT_GE(items.size(), 20U);
  for (const fs::path& item : items) {
    SCOPED_TRACE(item.filename().string());
    const std::string input = read_file(item);
    fs::path expect_path = item;
    const Expectation expectation = read_expectation(expect_path.replace_extension(".expect"));
    ASSERT_FALSE(expectation.keep.empty());
    for (const bool stamps : {true, false}) {
      SCOPED_TRACE(stamps ? "time stamps kept" : "time stamps dropped");
      WorkCount work;
      const auto out = shorten_text(input, content_config(stamps), work);
      EXPECT_EQ(out.has_value(), expectation.shortened);
      const std::string& text = out ? *out : input;
      for (const std::string& wanted : expectation.keep) EXPECT_TRUE(has_line(text, wanted)) << wanted;
      if (out) {
        EXPECT_LT(out->size(), input.size());
      }
      // Column dropping rewrites kept lines; otherwise they are input lines.
      if (stamps) {
        EXPECT_TRUE(kept_lines_are_input_lines(input, text));
      }
    }
  }
}

// The agent's message: a skills catalogue first, the environment, a file it read, the
// repository state and the task last, each its own text part.
TEST(CompressionCorpus, AgentMessageTextsAreShortenedOneByOneAndTheTaskStays) {
  std::vector<quorvane::types::ContentPart> parts;
  for (int i = 1; i <= 5; ++i) {
    parts.emplace_back(quorvane::types::TextPart{
        read_file(compression_corpus_dir() / ("agent_task.text" + std::to_string(i) + ".txt")), {}});
  }
  const quorvane::types::ChatMessage message{quorvane::types::MessageRole::User, parts, std::nullopt,
                                             std::nullopt};
  const Expectation expectation = read_expectation(compression_corpus_dir() / "agent_task.expect");
  const quorvane::pipeline::ContextCompressor compressor(content_config());
  const auto out = quorvane::pipeline::compress_messages(compressor, {message});
  ASSERT_EQ(out.size(), 1U);
  const auto& out_parts = std::get<std::vector<quorvane::types::ContentPart>>(out[0].content);
  ASSERT_EQ(out_parts.size(), 5U);
  std::string all;
  for (std::size_t i = 0; i < 5; ++i) {
    const std::string& before = std::get<quorvane::types::TextPart>(parts[i]).text;
    const std::string& after = std::get<quorvane::types::TextPart>(out_parts[i]).text;
    // Only the file the agent read is long enough to shorten; the catalogue is prose.
    if (i == 2) {
      EXPECT_LT(after.size(), before.size());
    } else {
      EXPECT_EQ(after, before) << "part " << i + 1;
    }
    EXPECT_TRUE(kept_lines_are_input_lines(before, after));
    all += after;
  }
  for (const std::string& wanted : expectation.keep) EXPECT_TRUE(has_line(all, wanted)) << wanted;

  // The same message under head loses the task.
  const quorvane::pipeline::ContextCompressor head{quorvane::config::TextCompressionConfig{}};
  const auto cut = quorvane::pipeline::compress_messages(head, {message});
  EXPECT_FALSE(has_line(std::get<std::string>(cut[0].content), expectation.keep.front()));
}

}  // namespace

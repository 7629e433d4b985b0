// Section defaults, key defaults and the three lists where they differ.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.hpp"

namespace quorvane::config {
namespace {

using Texts = std::vector<std::string>;

// Pins the values that configuration takes when nothing is given, on two levels: functions that
// return the default of a single key, and the members of a default-constructed Config. For routing
// and tool execution it also compares the default-constructed section with the result of
// key_defaults(), since the two disagree on three lists. The last test checks that a copied Config
// shares no lists or optional values with its source. The tests share no state and read no file,
// so they can run in any order.
TEST(ConfigDefaults, KeyDefaultFunctionsGiveTheDocumentedValues) {
  EXPECT_EQ(default_bind(), "127.0.0.1:8080");
  EXPECT_EQ(default_upstream_url(), "https://api.openai.com/v1");
  EXPECT_EQ(default_llm_endpoint(), "http://127.0.0.1:8081/v1/chat/completions");
  EXPECT_EQ(default_model(), "qwen2-vl-7b-instruct-q4_k_m");
  EXPECT_EQ(default_ocr_engine(), "tesseract");
  EXPECT_EQ(default_allowed_extensions(),
            (Texts{".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"}));
  EXPECT_EQ(default_ignored_directories(),
            (Texts{"assets", "icons", "images", "img", "static", "public"}));
  EXPECT_EQ(default_allowed_commands(), (Texts{"ls", "find", "grep", "wc", "cat", "head", "tail",
                                               "git", "dotnet", "cargo", "npm"}));
  EXPECT_EQ(default_cache_dir(), ".cache/quorvane");
  EXPECT_EQ(default_log_level(), "info");
  EXPECT_EQ(default_log_format(), "pretty");
}

TEST(ConfigDefaults, SectionDefaultsHoldTheTableValues) {
  const Config c;
  EXPECT_EQ(c.server.bind, "127.0.0.1:8080");
  EXPECT_EQ(c.server.upstream_timeout_secs, 120U);
  EXPECT_FALSE(c.server.sanitize_tools);
  EXPECT_EQ(c.server.header_timeout_secs, 60U);
  EXPECT_EQ(c.server.idle_timeout_secs, 75U);
  EXPECT_EQ(c.server.send_timeout_secs, 60U);
  EXPECT_EQ(c.llm.max_context, 8192U);
  // The float checks tolerate a few units in the last place, while the integer checks are exact.
  EXPECT_FLOAT_EQ(c.llm.temperature, 0.1F);
  EXPECT_FLOAT_EQ(c.llm.top_p, 0.9F);
  EXPECT_EQ(c.llm.top_k, 40U);
  EXPECT_FLOAT_EQ(c.llm.repeat_penalty, 1.1F);
  EXPECT_EQ(c.llm.timeout_secs, 30U);
  EXPECT_FLOAT_EQ(c.routing.confidence_threshold, 0.8F);
  EXPECT_TRUE(c.routing.uncertain_fallback_to_remote);
  EXPECT_EQ(c.text_compression.max_files_in_listing, 20U);
  EXPECT_EQ(c.text_compression.max_lines_per_file, 50U);
  EXPECT_EQ(c.text_compression.max_diff_hunks, 10U);
  EXPECT_TRUE(c.text_compression.include_file_sizes);
  EXPECT_FALSE(c.text_compression.include_timestamps);
  EXPECT_TRUE(c.image_pipeline.enabled);
  EXPECT_EQ(c.image_pipeline.max_dimension, 1024U);
  EXPECT_EQ(c.image_pipeline.jpeg_quality, 75U);
  EXPECT_FLOAT_EQ(c.image_pipeline.ocr_fallback_threshold, 0.3F);
  EXPECT_EQ(c.image_pipeline.vision_caption_max_tokens, 128U);
  EXPECT_TRUE(c.tool_execution.enabled);
  EXPECT_EQ(c.tool_execution.command_timeout_sec, 30U);
  EXPECT_EQ(c.tool_execution.max_output_bytes, 65536U);
  EXPECT_EQ(c.cache.ttl_minutes, 60U);
  EXPECT_FLOAT_EQ(c.cache.similarity_threshold, 0.92F);
  // An empty optional means that no log file is configured, which differs from a file with an
  // empty name.
  EXPECT_FALSE(c.logging.file.has_value());
  EXPECT_TRUE(c.logging.include_request_id);
  EXPECT_EQ(c.compatibility.mode, "strict");
  EXPECT_FALSE(c.compatibility.openai());
  EXPECT_EQ(c.compatibility.forward_request_headers,
            (Texts{"openai-organization", "openai-project", "openai-beta"}));
  // The trailing star marks a prefix entry. Validation accepts a star at the end of a name but
  // rejects one in the middle, such as x-*-id.
  EXPECT_EQ(c.compatibility.return_response_headers,
            (Texts{"x-request-id", "retry-after", "retry-after-ms", "x-ratelimit-*", "openai-processing-ms"}));
}

// A section missing from the YAML keeps the section defaults, while a section that is present
// starts from key_defaults(). So "routing: {confidence-threshold: 0.5}" also empties both intent
// lists, and dropping this difference would change how existing files read.
TEST(ConfigDefaults, ThreeListsDifferBetweenSectionAndKeyDefaults) {
  const RoutingConfig routing;
  EXPECT_EQ(routing.local_only_intents, (Texts{"SHELL", "META"}));
  EXPECT_EQ(routing.remote_only_intents, (Texts{"ARCHITECTURE", "EXPLORATION"}));
  const RoutingConfig routing_keys = RoutingConfig::key_defaults();
  EXPECT_TRUE(routing_keys.local_only_intents.empty());
  EXPECT_TRUE(routing_keys.remote_only_intents.empty());
  // The remaining routing keys have the same default on both levels.
  EXPECT_FLOAT_EQ(routing_keys.confidence_threshold, 0.8F);
  EXPECT_TRUE(routing_keys.uncertain_fallback_to_remote);

  const ToolExecutionConfig tools;
  EXPECT_EQ(tools.require_confirmation_for, (Texts{"rm"}));
  const ToolExecutionConfig tools_keys = ToolExecutionConfig::key_defaults();
  EXPECT_TRUE(tools_keys.require_confirmation_for.empty());
  // The command list is the same on both levels; of the two tool lists, just the confirmations
  // become empty.
  EXPECT_EQ(tools_keys.allowed_commands, default_allowed_commands());
  EXPECT_TRUE(tools_keys.enabled);
}

TEST(ConfigDefaults, CopiesAreIndependent) {
  Config original;
  Config copy = original;
  copy.routing.local_only_intents.push_back("CODE_EDIT");
  copy.logging.file = "x.log";
  EXPECT_EQ(original.routing.local_only_intents, (Texts{"SHELL", "META"}));
  EXPECT_FALSE(original.logging.file.has_value());
  // Either change above is enough for inequality, so the comparison must look inside the sections.
  EXPECT_NE(original, copy);
}

}  // namespace
}  // namespace quorvane::config

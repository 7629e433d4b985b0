// The keys of local answers and routed streams: read, checked, and absent = today.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config_test_support.hpp"

namespace quorvane::config {
namespace {

// Feeds short YAML texts to Config::from_yaml and compares the resulting fields, or hands texts to
// expect_validation together with the message they must give, where nullopt means accepted. A
// value of the wrong type already fails in from_yaml, while a word of the right type outside its
// allowed set is a validation failure. YAML keys are written with dashes, fields and messages with
// underscores.
TEST(ConfigAgentKeys, AbsentKeysKeepTheFixedAnswerAndUnroutedStreams) {
  // A section that is present but empty must give the same defaults as one left out.
  for (const std::string yaml : {"{}", "routing: {}\nllm: {}\n"}) {
    auto config = Config::from_yaml(yaml);
    ASSERT_TRUE(config) << config.error().debug();
    EXPECT_EQ(config->routing.local_answers, "fixed");
    EXPECT_FALSE(config->routing.local_answers_by_model());
    EXPECT_FALSE(config->routing.route_streams);
    EXPECT_EQ(config->routing.stream_classifier, "keywords");
    EXPECT_FALSE(config->routing.streams_classified_by_model());
    EXPECT_EQ(config->llm.answer_model, "");
    EXPECT_EQ(config->llm.answer_timeout_secs, 120U);
    EXPECT_EQ(config->llm.stream_classify_timeout_ms, 300U);
  }
}

TEST(ConfigAgentKeys, EveryKeyIsRead) {
  // Each value differs from its default, such as 9 against 120, so a key that was ignored would
  // show.
  auto config = Config::from_yaml(
      "routing: {local-answers: model, route-streams: true, stream-classifier: model}\n"
      "llm: {answer-model: coder-7b, answer-timeout-secs: 9, stream-classify-timeout-ms: 40}\n");
  ASSERT_TRUE(config) << config.error().debug();
  EXPECT_TRUE(config->routing.local_answers_by_model());
  EXPECT_TRUE(config->routing.route_streams);
  EXPECT_TRUE(config->routing.streams_classified_by_model());
  EXPECT_EQ(config->llm.answer_model, "coder-7b");
  EXPECT_EQ(config->llm.answer_timeout_secs, 9U);
  EXPECT_EQ(config->llm.stream_classify_timeout_ms, 40U);
}

TEST(ConfigAgentKeys, ChoicesOutsideTheirWordsFailValidation) {
  // Words are compared with case, and an empty string counts as a wrong word, not as an absent
  // key.
  testing::expect_validation({
      {"routing: {local-answers: fixed, stream-classifier: keywords}\n", std::nullopt},
      {"routing: {local-answers: Model}\n", "routing.local_answers must be fixed or model, not \"Model\""},
      {"routing: {local-answers: \"\"}\n", "routing.local_answers must be fixed or model, not \"\""},
      {"routing: {stream-classifier: llm}\n", "routing.stream_classifier must be keywords or model, not \"llm\""},
  });
}

TEST(ConfigAgentKeys, WrongTypesAreReadErrors) {
  // Covers a string for a boolean, a negative number for an unsigned field and a word for a
  // number.
  for (const std::string yaml : {"routing: {route-streams: yes please}\n", "llm: {answer-timeout-secs: -1}\n",
                                 "llm: {stream-classify-timeout-ms: soon}\n"}) {
    EXPECT_FALSE(Config::from_yaml(yaml)) << yaml;
  }
}

}  // namespace
}  // namespace quorvane::config

#pragma once
// The staged preprocessing of one chat request: classification, routing, tool
// pre-selection, context compression, image stage.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "config/config.hpp"
#include "error/error.hpp"
#include "pipeline/classified_by.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"
#include "types/pipeline_records.hpp"

namespace quorvane::client { class HttpClient; }
namespace quorvane::llm { class LlmClient; class ModelHealth; }

namespace quorvane::pipeline {

class ClassificationReuse;

// Objects of stage 1 that one process shares between its pipelines (its workers). A
// null one is built from the configuration for the one pipeline.
struct SharedStageState {
  std::shared_ptr<ClassificationReuse> classification_reuse;
  std::shared_ptr<llm::ModelHealth> model_health;
};

// Who answers stage 1.
enum class ClassifierChoice : std::uint8_t {
  Model,     // the local model; the keyword classifier when it fails
  Keywords,  // the keyword classifier alone, at once (no local model call)
};

struct ProcessRequest {
  std::vector<types::ChatMessage> messages;
  std::vector<types::ImageInput> images;
  std::optional<std::vector<types::Tool>> tools;
  ClassifierChoice classifier = ClassifierChoice::Model;
  // With Model: a limit on that call besides llm.timeout-secs (a stream waits on it);
  // past it the keyword classifier answers.
  std::optional<std::chrono::milliseconds> classify_timeout{};
};

struct PipelineResult {
  types::IntentClassification classification;
  ClassifiedBy classified_by = ClassifiedBy::Model;
  // How long stage 1 waited on the local model; none when it was not asked.
  std::optional<std::chrono::nanoseconds> model_wait;
  types::Route route;
  bool is_local = false;
  std::vector<types::ChatMessage> messages;
  std::vector<types::ImageProcessingResult> image_results;
  std::vector<types::LocalCommand> local_commands;
};

class Pipeline {
 public:
  // Builds the local model client from config.llm; its failure is the only error.
  static std::expected<Pipeline, Error> create(config::Config config);
  // The same with stage 1's shared objects.
  static std::expected<Pipeline, Error> create(config::Config config, SharedStageState shared);
  // The same with the local model reached through the given HTTP client (tests).
  static std::expected<Pipeline, Error> create_with_client(
      config::Config config, std::shared_ptr<client::HttpClient> http_client,
      SharedStageState shared = {});

  boost::asio::awaitable<std::expected<PipelineResult, Error>> process(ProcessRequest request) const;

  // Stage operations.
  boost::asio::awaitable<types::IntentClassification> classify_intent(
      const std::vector<types::ChatMessage>& messages) const;
  std::expected<std::vector<types::ChatMessage>, Error> compress_context(
      const std::vector<types::ChatMessage>& messages,
      const types::IntentClassification& classification) const;
  std::expected<std::vector<types::ImageProcessingResult>, Error> process_images(
      const std::vector<types::ImageInput>& images,
      const types::IntentClassification& classification) const;

  const config::Config& config() const;

 private:
  struct Stages;
  static std::shared_ptr<const Stages> make_stages(config::Config config, llm::LlmClient client,
                                                   SharedStageState shared);
  // Stage 1 on the latest user message alone (an empty list: there is none).
  static boost::asio::awaitable<types::IntentClassification> classify_latest(
      std::shared_ptr<const Stages> stages, std::vector<types::ChatMessage> latest);
  explicit Pipeline(std::shared_ptr<const Stages> stages) : stages_(std::move(stages)) {}
  std::shared_ptr<const Stages> stages_;
};

}  // namespace quorvane::pipeline

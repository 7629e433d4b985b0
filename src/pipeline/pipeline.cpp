/*
 * Runs one chat request through classification, routing and the later stages, using an immutable
 * Stages object that copies of a Pipeline share. The factories differ in how the local model
 * client is obtained and meet in make_stages. process classifies first, because the route computed
 * from the result decides whether commands are proposed and whether the messages are compressed.
 * The remaining operations run single stages on the same Stages; classify_intent has no error to
 * return and answers by keywords instead.
 */
#include "pipeline/pipeline.hpp"

#include <chrono>
#include <utility>

#include "intent/keyword_classifier.hpp"
#include "llm/llm_client.hpp"
#include "llm/model_health.hpp"
#include "log/log.hpp"
#include "pipeline/classification_reuse.hpp"
#include "pipeline/classify_stage.hpp"
#include "pipeline/context_compressor.hpp"
#include "pipeline/image_processor.hpp"
#include "pipeline/model_classifier.hpp"
#include "pipeline/tool_preselector.hpp"

namespace quorvane::pipeline {

// Everything a run reads; built once, never changed, shared by the copies of a
// Pipeline and kept alive by each run for its whole duration.
struct Pipeline::Stages {
  config::Config config;
  ClassifyStage intent_classifier;
  ImageProcessor image_processor;
  ToolPreSelector tool_preselector;
  ContextCompressor context_compressor;
};

namespace {

using types::ChatMessage;
using types::IntentClassification;

// Routes whose messages process hands to the context compressor; for any other route they pass
// through unchanged.
bool is_compressed_route(types::Route route) {
  return route == types::Route::LocalThenRemote || route == types::Route::RemoteOnly;
}

}  // namespace

std::shared_ptr<const Pipeline::Stages> Pipeline::make_stages(config::Config config,
                                                              llm::LlmClient client,
                                                              SharedStageState shared) {
  // shared was taken by value, so filling a null slot here does not change the caller's struct:
  // the object built belongs to this pipeline alone.
  if (!shared.classification_reuse) {
    shared.classification_reuse = ClassificationReuse::from_config(config.llm);
  }
  if (!shared.model_health) shared.model_health = llm::ModelHealth::from_config(config.llm);
  // The stages read their sections before config is moved in the return statement; a stage added
  // here must likewise be built above it, or it would read a moved-from configuration.
  ClassifyStage classifier(ModelClassifier(std::move(client), config.routing),
                           std::move(shared.classification_reuse), std::move(shared.model_health));
  ImageProcessor image_processor(config.image_pipeline);
  ToolPreSelector tool_preselector(config.tool_execution);
  ContextCompressor context_compressor(config.text_compression);
  return std::make_shared<const Stages>(
      Stages{std::move(config), std::move(classifier), std::move(image_processor),
             std::move(tool_preselector), std::move(context_compressor)});
}

std::expected<Pipeline, Error> Pipeline::create(config::Config config) {
  return create(std::move(config), SharedStageState{});
}

std::expected<Pipeline, Error> Pipeline::create(config::Config config, SharedStageState shared) {
  // Has to be built before config is moved into make_stages; its error is passed on unchanged.
  auto client = llm::LlmClient::create(config.llm);
  if (!client) return std::unexpected(std::move(client.error()));
  return Pipeline(make_stages(std::move(config), std::move(*client), std::move(shared)));
}

std::expected<Pipeline, Error> Pipeline::create_with_client(
    config::Config config, std::shared_ptr<client::HttpClient> http_client,
    SharedStageState shared) {
  llm::LlmClient client(config.llm, std::move(http_client));
  return Pipeline(make_stages(std::move(config), std::move(client), std::move(shared)));
}

const config::Config& Pipeline::config() const { return stages_->config; }

boost::asio::awaitable<std::expected<PipelineResult, Error>> Pipeline::process(
    ProcessRequest request) const {
  // Held in the coroutine frame so that the stages outlive each suspension, even if the Pipeline
  // is destroyed meanwhile. The copy is made when the coroutine first runs, so the Pipeline must
  // live until then; afterwards the run goes through this pointer alone.
  const std::shared_ptr<const Stages> stages = stages_;
  const auto started = std::chrono::steady_clock::now();

  log::info(log::kPipeline, "Stage 1: Intent Classification");
  PipelineResult result;
  if (request.classifier == ClassifierChoice::Keywords) {
    result.classification = intent::classify_by_keywords(request.messages);
    result.classified_by = ClassifiedBy::Keywords;
  } else {
    const auto asked = std::chrono::steady_clock::now();
    // The pointers passed lead into request and result, which live in this coroutine's frame and
    // so stay valid while it is suspended.
    auto model = co_await stages->intent_classifier.classify(&request.messages, request.classify_timeout,
                                                             &result.classified_by);
    // An abandoned run writes nothing more.
    if (!model) co_return std::unexpected(std::move(model.error()));
    // Reused and skipped classifications did not wait on the model.
    if (result.classified_by == ClassifiedBy::Model || result.classified_by == ClassifiedBy::Keywords) {
      // In this branch Keywords stands for a fallback from the model, so the time spent counts
      // too; a request that chose Keywords itself leaves model_wait empty.
      result.model_wait = std::chrono::steady_clock::now() - asked;
    }
    result.classification = std::move(*model);
  }
  result.route = stages->intent_classifier.model().make_routing_decision(result.classification);
  result.is_local = result.route == types::Route::LocalOnly;

  if (result.is_local) {
    // Has to come before request.messages is moved below, since the selector reads the latest user
    // message from it.
    result.local_commands =
        stages->tool_preselector.select(result.classification, request.messages);
  }

  if (is_compressed_route(result.route)) {
    log::info(log::kPipeline, "Stage 2-4: Context Compression & Prompt Engineering");
    result.messages = compress_messages(stages->context_compressor, request.messages);
  } else {
    result.messages = std::move(request.messages);
  }

  if (stages->config.image_pipeline.enabled && !request.images.empty()) {
    log::info(log::kPipeline, "Stage 5-8: Image Processing ({} images)", request.images.size());
    result.image_results = stages->image_processor.process_images(request.images);
  }

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  log::info(log::kPipeline, "Pipeline completed in {}ms, intent={}, route={}", elapsed.count(),
            result.classification.intent, result.route);
  co_return result;
}

boost::asio::awaitable<IntentClassification> Pipeline::classify_intent(
    const std::vector<ChatMessage>& messages) const {
  // Not a coroutine itself: the latest user message, the only one either
  // classifier reads, is copied now so that the list need not outlive the wait.
  std::vector<ChatMessage> latest;
  if (const ChatMessage* message = intent::latest_user_message(messages))
    latest.push_back(*message);
  return classify_latest(stages_, std::move(latest));
}

// Being static and taking its arguments by value, it needs no Pipeline object once called: the
// frame owns both the stages and the list whose address goes to the classifier.
boost::asio::awaitable<IntentClassification> Pipeline::classify_latest(
    std::shared_ptr<const Stages> stages, std::vector<ChatMessage> latest) {
  // No extra time limit is given. An error is not reported: the same message is classified by
  // keywords.
  auto model = co_await stages->intent_classifier.classify(&latest, std::nullopt);
  if (model) co_return std::move(*model);
  co_return intent::classify_by_keywords(latest);
}

std::expected<std::vector<ChatMessage>, Error> Pipeline::compress_context(
    const std::vector<ChatMessage>& messages,
    const IntentClassification& /*classification*/) const {
  return compress_messages(stages_->context_compressor, messages);
}

std::expected<std::vector<types::ImageProcessingResult>, Error> Pipeline::process_images(
    const std::vector<types::ImageInput>& images,
    const IntentClassification& /*classification*/) const {
  return stages_->image_processor.process_images(images);
}

}  // namespace quorvane::pipeline

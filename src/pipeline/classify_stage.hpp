#pragma once
// Stage 1 when the local model is to be asked: a classification kept for the same latest
// user message is reused; a model that failed lately is skipped; a call has the caller's
// limit besides llm.timeout-secs; and whenever no classification comes from the model,
// the keyword classifier answers, announced by one WARN line.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "llm/model_health.hpp"
#include "pipeline/classification_reuse.hpp"
#include "pipeline/classified_by.hpp"
#include "pipeline/model_classifier.hpp"
#include "types/chat.hpp"
#include "types/intent.hpp"

namespace quorvane::pipeline {

class ClassifyStage {
 public:
  // Both objects are shared with other stages (other workers); neither may be null.
  ClassifyStage(ModelClassifier classifier, std::shared_ptr<ClassificationReuse> reuse,
                std::shared_ptr<llm::ModelHealth> health);

  // The classification of the latest user message of *messages, which must stay alive
  // until the awaitable ends. Concurrent callers with the same latest user message share
  // one model call. The only error: the caller cancelled (nothing more is logged then).
  // `by`, when given, learns who decided.
  boost::asio::awaitable<std::expected<types::IntentClassification, Error>> classify(
      const std::vector<types::ChatMessage>* messages,
      std::optional<std::chrono::milliseconds> limit, ClassifiedBy* by = nullptr) const;

  const ModelClassifier& model() const { return classifier_; }

 private:
  using Answer = std::expected<types::IntentClassification, Error>;

  // The call of the caller that claimed the key (`shared`: registered in the table).
  boost::asio::awaitable<Answer> ask(ClassificationReuse::Key key, bool shared, std::string text,
                                     const std::vector<types::ChatMessage>* messages,
                                     std::optional<std::chrono::milliseconds> limit, ClassifiedBy* by) const;
  // The model's answer, or nothing when `limit` passed first (the call is then cancelled).
  boost::asio::awaitable<std::optional<Answer>> call_within(
      std::string text, std::optional<std::chrono::milliseconds> limit) const;

  ModelClassifier classifier_;
  std::shared_ptr<ClassificationReuse> reuse_;
  std::shared_ptr<llm::ModelHealth> health_;
};

}  // namespace quorvane::pipeline

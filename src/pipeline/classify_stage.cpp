#include "pipeline/classify_stage.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <utility>
#include <variant>

#include "config/duration.hpp"
#include "intent/keyword_classifier.hpp"
#include "llm/llm_client.hpp"
#include "log/log.hpp"

namespace quorvane::pipeline {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using types::ChatMessage;
using types::IntentClassification;

namespace {

// Where a waiting caller is woken: the waker posts to the waiter's own loop, which sets
// the outcome and cancels the timer there (a timer is used by one thread only).
struct WaitSlot {
  explicit WaitSlot(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  std::optional<ClassificationReuse::Outcome> outcome;
};

using Outcome = ClassificationReuse::Outcome;

// Claims of one request before it asks the model on its own: each round is a caller that
// asked and gave up.
constexpr int kMaxClaims = 3;

IntentClassification fall_back(std::string_view reason, const std::vector<ChatMessage>& messages,
                               ClassifiedBy* by, ClassifiedBy as = ClassifiedBy::Keywords) {
  if (by != nullptr) *by = as;
  log::warn(log::kPipeline, "LLM classification failed: {}, falling back to fast classifier",
            reason);
  return intent::classify_by_keywords(messages);
}

IntentClassification reused(IntentClassification classification, ClassifiedBy* by) {
  if (by != nullptr) *by = ClassifiedBy::Reused;
  log::debug(log::kPipeline, "Classification reused for the same latest user message: intent={}",
             classification.intent);
  return classification;
}

bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

Error cancelled_error() { return {HttpError{HttpError::Kind::Cancelled, "request cancelled"}}; }

Error limit_passed(std::chrono::milliseconds limit) {
  return Error::timeout(fmt::format("LLM classification timed out after {}ms", limit.count()));
}

// Ends a claimed key however the asking coroutine ends: a frame destroyed without an
// answer (its caller left, its limit passed, the loop shut down) wakes the waiters to
// claim again.
class AskGuard {
 public:
  AskGuard(ClassificationReuse* reuse, ClassificationReuse::Key key, bool active)
      : reuse_(reuse), key_(key), active_(active) {}
  AskGuard(const AskGuard&) = delete;
  AskGuard& operator=(const AskGuard&) = delete;
  ~AskGuard() {
    if (active_) reuse_->abandon(key_);
  }
  void settle(const IntentClassification& classification) {
    if (active_) reuse_->settle(key_, classification);
    active_ = false;
  }
  void fail(const Error& error) {
    if (active_) reuse_->fail(key_, error);
    active_ = false;
  }

 private:
  ClassificationReuse* reuse_;
  ClassificationReuse::Key key_;
  bool active_;
};

// A waiter's registration, dropped however the waiting coroutine ends.
class WaitGuard {
 public:
  WaitGuard(ClassificationReuse* reuse, ClassificationReuse::Key key, std::uint64_t ticket)
      : reuse_(reuse), key_(key), ticket_(ticket) {}
  WaitGuard(const WaitGuard&) = delete;
  WaitGuard& operator=(const WaitGuard&) = delete;
  ~WaitGuard() { reuse_->forget(key_, ticket_); }

 private:
  ClassificationReuse* reuse_;
  ClassificationReuse::Key key_;
  std::uint64_t ticket_;
};

ClassificationReuse::Wake wake_of(const std::shared_ptr<WaitSlot>& slot) {
  return [weak = std::weak_ptr<WaitSlot>(slot)](Outcome outcome) {
    // A waiter whose coroutine is gone has nothing to wake; a live one is on a loop
    // that is still running (or stopped but not destroyed), so the post is safe.
    const auto alive = weak.lock();
    if (!alive) return;
    asio::post(alive->timer.get_executor(), [weak, outcome = std::move(outcome)]() mutable {
      if (const auto waiter = weak.lock()) {
        waiter->outcome = std::move(outcome);
        waiter->timer.cancel();
      }
    });
  };
}

// What another caller's call gave, or nothing when `limit` passed first or the caller
// was cancelled.
asio::awaitable<std::optional<Outcome>> wait_for(std::shared_ptr<WaitSlot> slot,
                                                 std::chrono::steady_clock::duration limit) {
  slot->timer.expires_after(limit);
  // Ends early when the waker cancels the timer, or when the caller is cancelled.
  co_await slot->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::move(slot->outcome);
}

}  // namespace

ClassifyStage::ClassifyStage(ModelClassifier classifier, std::shared_ptr<ClassificationReuse> reuse,
                             std::shared_ptr<llm::ModelHealth> health)
    : classifier_(std::move(classifier)), reuse_(std::move(reuse)), health_(std::move(health)) {}

asio::awaitable<std::expected<IntentClassification, Error>> ClassifyStage::classify(
    const std::vector<ChatMessage>* messages, std::optional<std::chrono::milliseconds> limit,
    ClassifiedBy* by) const {
  std::optional<std::string> text = ModelClassifier::request_text(*messages);
  if (!text) co_return co_await classifier_.classify_text(std::nullopt);

  // Hashing a long message costs; without reuse no key is needed.
  const auto key = reuse_->enabled()
                       ? ClassificationReuse::key(classifier_.llm_client().config().model, *text)
                       : ClassificationReuse::Key{};
  // A waiter waits at most its own limit, else as long as the asking call may take.
  const auto model_limit = config::configured<std::chrono::seconds>(classifier_.llm_client().config().timeout_secs);
  const std::chrono::steady_clock::duration wait_limit =
      limit ? std::chrono::steady_clock::duration(*limit) : model_limit;
  for (int round = 0; round < kMaxClaims; ++round) {
    std::shared_ptr<WaitSlot> slot;
    if (reuse_->enabled()) slot = std::make_shared<WaitSlot>(co_await asio::this_coro::executor);
    auto claim = reuse_->claim(key, slot ? wake_of(slot) : ClassificationReuse::Wake{});
    if (auto* kept = std::get_if<ClassificationReuse::Reused>(&claim)) {
      co_return reused(std::move(kept->classification), by);
    }
    if (auto reason = health_->skip_reason()) {
      const auto* asking = std::get_if<ClassificationReuse::Ask>(&claim);
      if (asking != nullptr && asking->shared) reuse_->abandon(key);
      if (auto* wait = std::get_if<ClassificationReuse::Wait>(&claim)) reuse_->forget(key, wait->ticket);
      co_return fall_back(*reason, *messages, by, ClassifiedBy::Skipped);
    }
    if (const auto* asking = std::get_if<ClassificationReuse::Ask>(&claim)) {
      co_return co_await ask(key, asking->shared, std::move(*text), messages, limit, by);
    }

    const WaitGuard registered(reuse_.get(), key, std::get<ClassificationReuse::Wait>(claim).ticket);
    auto outcome = co_await wait_for(slot, wait_limit);
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(cancelled_error());
    if (!outcome) {
      const Error passed = limit ? limit_passed(*limit)
                                 : Error::timeout(fmt::format("LLM request timed out after {}s",
                                                              model_limit.count()));
      co_return fall_back(passed.display(), *messages, by);
    }
    if (auto* classification = std::get_if<IntentClassification>(&*outcome)) {
      co_return reused(std::move(*classification), by);
    }
    if (auto* error = std::get_if<Error>(&*outcome)) co_return fall_back(error->display(), *messages, by);
    // The asking caller gave up: claim again.
  }
  co_return co_await ask(key, false, std::move(*text), messages, limit, by);
}

asio::awaitable<ClassifyStage::Answer> ClassifyStage::ask(
    ClassificationReuse::Key key, bool shared, std::string text,
    const std::vector<ChatMessage>* messages, std::optional<std::chrono::milliseconds> limit,
    ClassifiedBy* by) const {
  AskGuard claimed(reuse_.get(), key, shared);
  auto answer = co_await call_within(std::move(text), limit);
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return std::unexpected(cancelled_error());
  // The caller's own limit says nothing about the model's health.
  if (!answer) co_return fall_back(limit_passed(*limit).display(), *messages, by);
  if (*answer) {
    health_->record_success();
    claimed.settle(**answer);
    co_return std::move(**answer);
  }
  const Error& error = answer->error();
  if (llm::is_cancellation(error)) co_return std::unexpected(error);
  if (llm::is_model_down(error)) {
    health_->record_failure(error.display());
  } else {
    health_->record_success();  // it answered, if not usefully
  }
  claimed.fail(error);
  co_return fall_back(error.display(), *messages, by);
}

asio::awaitable<std::optional<ClassifyStage::Answer>> ClassifyStage::call_within(
    std::string text, std::optional<std::chrono::milliseconds> limit) const {
  if (!limit) co_return co_await classifier_.classify_text(std::move(text));
  try {
    asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
    auto winner = co_await (classifier_.classify_text(std::move(text)) ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (winner.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(winner));
  } catch (const std::exception&) {
    // Only a cancellation of the caller gets here.
    co_return Answer(std::unexpected(cancelled_error()));
  }
}

}  // namespace quorvane::pipeline

// What the chat path counts, through the handler with a scripted upstream: waits are
// kept out of the proxy overhead, usage is read from whole and streamed answers, and
// refusals are counted by status but not as chat requests.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/chat_handler.hpp"
#include "server/metrics_handlers.hpp"
#include "server_test_support.hpp"

namespace quorvane::server {
namespace {

using namespace std::chrono_literals;
using testing::ChatFixture;
using testing::ScriptedAnswer;

// The scripted upstream, answering its head only after a pause.
class SlowUpstream final : public client::HttpClient {
 public:
  // Takes shared ownership of the wrapped client, so a test can go on pushing scripted answers
  // through its own pointer to the same object.
  SlowUpstream(std::shared_ptr<client::HttpClient> inner, std::chrono::milliseconds pause)
      : inner_(std::move(inner)), pause_(pause) {}
  boost::asio::awaitable<std::expected<client::WholeResponse, HttpError>> post(client::PostRequest request) override {
    // Passes straight through: the pause sits in stream() alone. The first test sends a request
    // without "stream" and still expects a 300 ms head wait, so it also relies on the handler
    // opening whole answers through stream().
    co_return co_await inner_->post(std::move(request));
  }
  boost::asio::awaitable<std::expected<client::StreamResponse, HttpError>> stream(client::PostRequest request) override {
    // The timer runs on the calling coroutine's own executor, so the wait suspends this coroutine
    // instead of blocking the thread. The request is a by-value parameter and therefore lives in
    // the coroutine frame until it is moved on after the pause.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause_);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return co_await inner_->stream(std::move(request));
  }

 private:
  std::shared_ptr<client::HttpClient> inner_;
  std::chrono::milliseconds pause_;
};

struct MetricsChat : ChatFixture {
  void SetUp() override {
    // The base set-up goes first, since the lines after it write through state.
    ChatFixture::SetUp();
    state->config.server.metrics = true;
    state->metrics_registry = make_metrics_registry(nullptr);
    // A plain pointer into the registry, which state holds next to it; the two must be replaced
    // together.
    state->metrics = &state->metrics_registry->add_shard();
  }
  template <class Read>
  std::uint64_t sum(Read read) const {
    return state->metrics_registry->sum(read);
  }
  // The member pointer's type carries the bucket count of kOverheadBounds, so a histogram with
  // another number of buckets does not compile here; the tests read those with a lambda of their
  // own. The written return type makes the lambda hand back a reference instead of a copy.
  metrics::HistogramTotals histogram(const metrics::Histogram<metrics::kOverheadBounds.size()> metrics::Shard::*member) const {
    return state->metrics_registry->sum_histogram([&](const metrics::Shard& s) -> const auto& { return s.*member; });
  }
};

constexpr std::string_view kAsk = R"({"model":"m","messages":[{"role":"user","content":"explain how the parser works"}]})";

TEST_F(MetricsChat, TheUpstreamWaitIsNotProxyOverhead) {
  // The wrapper forwards to the fixture's upstream, so the answer pushed next is still the one
  // served, 300 ms late.
  state->http_client = std::make_shared<SlowUpstream>(upstream, 300ms);
  upstream->push(ScriptedAnswer{{}, 200, {}, {R"({"usage":{"prompt_tokens":9,"completion_tokens":4}})"}});
  ASSERT_EQ(post(std::string(kAsk)).status, 200);
  const auto head = state->metrics_registry->sum_histogram(
      [](const metrics::Shard& s) -> const auto& { return s.upstream_head_seconds; });
  const auto overhead = histogram(&metrics::Shard::overhead_seconds);
  ASSERT_EQ(head.count, 1U);
  ASSERT_EQ(overhead.count, 1U);
  // 300 ms is 300,000,000 ns. The wait has to show up in full in the head histogram and must be
  // missing from the overhead one below.
  EXPECT_GE(head.sum_nanos, 300'000'000U);
  // The handler took longer than the pause; what it adds itself is far less.
  EXPECT_LT(overhead.sum_nanos, 300'000'000U);
  // Position 0 of the second axis holds the prompt tokens, here 9; the streaming test reads
  // position 1, the completion tokens.
  EXPECT_EQ(sum([](const metrics::Shard& s) -> const metrics::Counter& {
              return s.token_usage.at(metrics::index(metrics::AnsweredBy::Upstream), 0);
            }), 9U);
}

TEST_F(MetricsChat, StreamedUsageIsCountedWhenTheStreamEnds) {
  // The usage object is cut in the middle of the key completion_tokens, so the 8 is found only if
  // the chunks are joined before parsing. The first event's "usage":null must not count as usage.
  upstream->push(ScriptedAnswer{{}, 200, {},
                                {"data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}],\"usage\":null}\n\n",
                                 "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":21,\"comp",
                                 "letion_tokens\":8}}\n\n", "data: [DONE]\n\n"}});
  const auto response = post(R"({"model":"m","stream":true,"stream_options":{"include_usage":true},"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(response.status, 200);
  // A lambda, so that the counter is read afresh before and after the drain.
  const auto output = [&] {
    return sum([](const metrics::Shard& s) -> const metrics::Counter& {
      return s.token_usage.at(metrics::index(metrics::AnsweredBy::Upstream), 1);
    });
  };
  EXPECT_EQ(output(), 0U) << "nothing before the stream has passed";
  testing::drain(response);
  EXPECT_EQ(output(), 8U);
  // Several events pass, but the time to the first one is recorded once per stream.
  EXPECT_EQ(state->metrics_registry->sum_histogram(
                [](const metrics::Shard& s) -> const auto& { return s.first_event_seconds; }).count, 1U);
  EXPECT_EQ(sum([](const metrics::Shard& s) -> const metrics::Counter& {
              return s.chat_requests.at(metrics::index(metrics::Route::Unrouted), metrics::kUnclassified, 0);
            }), 1U);
}

TEST_F(MetricsChat, RefusalsAreCountedByStatusNotAsChatRequests) {
  EXPECT_EQ(post("{", {{"content-type", "application/json"}}).status, 400);
  // The body is the valid one from the first test, so the content type alone causes the 415.
  EXPECT_EQ(post(std::string(kAsk), {{"content-type", "text/plain"}}).status, 415);
  EXPECT_EQ(sum([](const metrics::Shard& s) -> const metrics::Counter& { return s.refusals.at(metrics::refusal_index(400)); }), 1U);
  EXPECT_EQ(sum([](const metrics::Shard& s) -> const metrics::Counter& { return s.refusals.at(metrics::refusal_index(415)); }), 1U);
  EXPECT_EQ(histogram(&metrics::Shard::overhead_seconds).count, 0U);
  std::uint64_t chat = 0;
  // Walks the flat cell array, routes times intents times the 2 values of the last axis, so a
  // count under any label would be noticed and not just one in an expected cell.
  for (std::size_t i = 0; i < metrics::kRouteNames.size() * metrics::kIntentNames.size() * 2; ++i) {
    chat += sum([&](const metrics::Shard& s) -> const metrics::Counter& { return s.chat_requests.cells[i]; });
  }
  EXPECT_EQ(chat, 0U);
}

}  // namespace
}  // namespace quorvane::server

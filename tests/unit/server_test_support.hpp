/*
 * Lets a test run the chat handler in process and script what the upstream answers. A test first
 * pushes answers into the fake, then posts a body through the fixture. Upstream calls take the
 * answers in the order they were pushed, and the requests they carried can be read back
 * afterwards. SetUp puts the same fake into the handler's state, so both sides share its queue and
 * its log. A streamed response comes back unread, and draining it is a separate step.
 */
#pragma once
// Helpers for server tests: run an awaitable to completion, and a scripted upstream.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "support/process.hpp"
#include "support/run_awaitable.hpp"
#include "server/chat_handler.hpp"
#include "client/http_client.hpp"
#include "server/server.hpp"

namespace quorvane::server::testing {

using quorvane::testing::run;

// One scripted upstream answer: a failure before the head, or a head and body pieces,
// where a piece may be a failure that breaks the body.
struct ScriptedAnswer {
  // When set, the call fails with this error and the other members are ignored.
  std::optional<HttpError> head_error;
  int status = 200;
  std::vector<client::Header> headers;
  std::vector<std::expected<std::string, HttpError>> pieces;
};

class FakeUpstream final : public client::HttpClient {
 public:
  void push(ScriptedAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  // Returns a copy made under the lock, so the caller can inspect it while further calls add to
  // the log.
  std::vector<client::PostRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  boost::asio::awaitable<std::expected<client::WholeResponse, HttpError>> post(
      client::PostRequest request) override {
    // Goes through stream(), so both kinds of call use one queue and one log. A failure piece
    // makes the whole call fail, even when earlier pieces were good.
    auto streamed = co_await stream(std::move(request));
    if (!streamed) co_return std::unexpected(streamed.error());
    auto body = co_await client::read_to_end(std::move(streamed->body));
    if (!body) co_return std::unexpected(body.error());
    co_return client::WholeResponse{std::move(streamed->head), std::move(*body)};
  }

  boost::asio::awaitable<std::expected<client::StreamResponse, HttpError>> stream(
      client::PostRequest request) override {
    ScriptedAnswer answer;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      // With no answer left, the default one stands: status 200, no headers and an empty body. A
      // forgotten push therefore shows up as an empty success, not as an error.
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    if (answer.head_error) co_return std::unexpected(*answer.head_error);
    client::StreamResponse response;
    response.head.status = answer.status;
    response.head.headers = std::move(answer.headers);
    response.body = std::make_unique<Pieces>(std::move(answer.pieces));
    co_return response;
  }

 private:
  class Pieces final : public client::ChunkSource {
   public:
    explicit Pieces(std::vector<std::expected<std::string, HttpError>> pieces) : pieces_(std::move(pieces)) {}
    boost::asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next() override {
      // An empty optional marks the end of the body, and further calls repeat it.
      if (index_ >= pieces_.size()) co_return std::optional<std::string>{};
      auto& piece = pieces_[index_++];
      if (!piece) co_return std::unexpected(piece.error());
      co_return std::optional<std::string>(std::move(*piece));
    }

   private:
    std::vector<std::expected<std::string, HttpError>> pieces_;
    std::size_t index_ = 0;
  };

  // Guards answers_ and requests_; mutable so that the const requests() can lock it.
  mutable std::mutex mutex_;
  std::deque<ScriptedAnswer> answers_;
  std::vector<client::PostRequest> requests_;
};

// A chat handler over a scripted upstream; the local model is a closed port, so the
// keyword classifier decides.
struct ChatFixture : ::testing::Test {
  std::shared_ptr<FakeUpstream> upstream = std::make_shared<FakeUpstream>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

  void SetUp() override {
    state->config.llm.endpoint = "http://127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/v1/chat/completions";
    state->config.server.upstream_url = "http://upstream.test/v1";
    auto pipeline = pipeline::Pipeline::create(state->config);
    // A fatal failure in SetUp keeps the test body from running, so no test sees a state without a
    // pipeline.
    ASSERT_TRUE(pipeline);
    state->pipeline = std::make_shared<const pipeline::Pipeline>(std::move(*pipeline));
    state->http_client = upstream;
    state->request_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  }

  http::Response post(std::string body, http::Headers headers = {{"content-type", "application/json"}}) {
    http::Request request;
    request.method = "POST";
    request.path = request.target = "/v1/chat/completions";
    // Headers passed by a test replace the default content type; they are not merged with it.
    request.headers = std::move(headers);
    request.body = std::move(body);
    return quorvane::testing::run(chat_completions_handler(state, std::move(request)));
  }
  std::uint64_t counted() const { return state->request_counter->load(); }
};

inline std::string header(const http::Response& response, std::string_view name) {
  auto value = http::find_header(response.headers, name);
  // The marker keeps a missing header apart from one whose value is empty.
  return value ? std::string(*value) : std::string("<absent>");
}

// The data chunks of a streamed body, each followed by "|"; `last` gets the final kind.
inline std::string drain(const http::Response& response, http::Chunk::Kind* last = nullptr) {
  auto stream = std::get<std::shared_ptr<http::BodyStream>>(response.body);
  std::string out;
  // The bound ends the loop on a stream that never finishes; `last` then keeps the value the
  // caller gave it.
  for (int i = 0; i < 100; ++i) {
    auto chunk = run(stream->next());
    if (chunk.kind != http::Chunk::Kind::Data) {
      if (last) *last = chunk.kind;
      break;
    }
    out += chunk.data + "|";
  }
  return out;
}

}  // namespace quorvane::server::testing

#pragma once
// Helpers for server tests: run an awaitable to completion, and a scripted upstream.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <mutex>

#include "support/run_awaitable.hpp"
#include "client/http_client.hpp"
#include "server/server.hpp"

namespace quorvane::server::testing {

using quorvane::testing::run;

// One scripted upstream answer: a failure before the head, or a head and body pieces,
// where a piece may be a failure that breaks the body.
struct ScriptedAnswer {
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
  std::vector<client::PostRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  boost::asio::awaitable<std::expected<client::WholeResponse, HttpError>> post(
      client::PostRequest request) override {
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
      if (index_ >= pieces_.size()) co_return std::optional<std::string>{};
      auto& piece = pieces_[index_++];
      if (!piece) co_return std::unexpected(piece.error());
      co_return std::optional<std::string>(std::move(*piece));
    }

   private:
    std::vector<std::expected<std::string, HttpError>> pieces_;
    std::size_t index_ = 0;
  };

  mutable std::mutex mutex_;
  std::deque<ScriptedAnswer> answers_;
  std::vector<client::PostRequest> requests_;
};

}  // namespace quorvane::server::testing

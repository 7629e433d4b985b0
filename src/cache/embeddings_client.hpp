#pragma once
// Turns a text into a unit vector through an OpenAI-shaped embeddings endpoint
// (POST {"input":…,"model":…} → {"data":[{"embedding":[…]}]}), as local model servers
// serve it at /v1/embeddings. One per worker loop (its HttpClient is that loop's).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/http_client.hpp"

namespace quorvane::cache {

struct EmbeddingsOptions {
  std::string url;    // the full endpoint, e.g. http://127.0.0.1:8080/v1/embeddings
  std::string model;
  std::vector<client::Header> headers;         // e.g. an authorization for the endpoint
  std::chrono::milliseconds timeout{1000};     // the whole call; slower is a failure
  std::size_t max_body_bytes = 4 * 1024 * 1024;
};

class EmbeddingsClient {
 public:
  EmbeddingsClient(std::shared_ptr<client::HttpClient> http, EmbeddingsOptions options);

  // The embedding scaled to length 1, or why there is none (refused, a status other
  // than 200, a body that is not an embedding, a non-finite or all-zero vector, the
  // time limit). The reason never holds the text.
  boost::asio::awaitable<std::expected<std::vector<float>, std::string>> embed(std::string text);

  const EmbeddingsOptions& options() const { return options_; }

 private:
  std::shared_ptr<client::HttpClient> http_;
  EmbeddingsOptions options_;
};

// The first embedding of a response body, as sent (not yet scaled).
std::expected<std::vector<float>, std::string> parse_embedding(std::string_view body);
// Scales to length 1; false for a vector with a non-finite value or no length.
bool normalize(std::vector<float>& vector);

}  // namespace quorvane::cache

#pragma once
// The similarity cache in front of the exact one: a question close enough to one
// already answered (same partition, cosine similarity of the embedded user texts at
// least `threshold`) is answered with that question's stored answer, found through its
// exact-cache key. Only requests semantic_query() accepts take part (see there why it is
// narrow). One per worker loop; the index behind it is the process's.
//
// Embedding failures (endpoint refused or slow, status, a body that is no embedding,
// another dimension than the index's) make it find nothing: the exact cache alone
// answers, and one WARN a minute at most says so.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/embeddings_client.hpp"
#include "cache/semantic_index.hpp"
#include "cache/semantic_query.hpp"
#include "types/chat.hpp"

namespace quorvane::cache {

struct SemanticOptions {
  float threshold = 0.92F;
  std::size_t recent_embeddings = 16;  // remembered per worker, so remember() reuses find()'s
};

class SemanticCache : public std::enable_shared_from_this<SemanticCache> {
 public:
  SemanticCache(boost::asio::any_io_executor executor, std::shared_ptr<SemanticIndex> index,
                std::shared_ptr<EmbeddingsClient> embeddings, SemanticOptions options);

  // The exact-cache key of the answer to the most similar question asked before, or
  // nothing (not eligible, no such question, the embedding failed). The request is read
  // before this returns; the object must outlive the awaitable.
  boost::asio::awaitable<std::optional<std::string>> find(const types::ChatCompletionRequest& request,
                                                          std::string_view tenant);

  // After the answer to `request` was stored under `exact_key`: makes it findable.
  // Returns at once; the embedding (when find() did not just make it) and the add run on
  // the worker's loop in the background.
  void remember(const types::ChatCompletionRequest& request, std::string_view tenant, std::string exact_key);

 private:
  struct Recent {
    PartitionDigest text_digest;
    std::vector<float> unit;
  };

  boost::asio::awaitable<std::optional<std::string>> find_query(std::optional<SemanticQuery> query);
  static boost::asio::awaitable<void> remember_query(std::shared_ptr<SemanticCache> self, SemanticQuery query,
                                                     std::string exact_key);
  boost::asio::awaitable<std::optional<std::vector<float>>> unit_vector(std::string text, PartitionDigest text_digest);
  void warn(std::string_view reason) const;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<SemanticIndex> index_;
  std::shared_ptr<EmbeddingsClient> embeddings_;
  SemanticOptions options_;
  std::deque<Recent> recent_;
};

}  // namespace quorvane::cache

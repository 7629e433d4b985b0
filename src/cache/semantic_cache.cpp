/*
 * Finds an earlier question's exact-cache key by meaning, and records new ones. Both find() and
 * remember() reduce the request to a SemanticQuery, get its vector from unit_vector(), then search
 * or extend the shared index. unit_vector() keeps the latest embeddings, so a remember() that
 * follows a missed find() usually needs no second call to the endpoint. Failures end in an empty
 * result and a throttled warning, not in an error for the caller.
 */
#include "cache/semantic_cache.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

#include "cache/log_target.hpp"
#include "log/log.hpp"

namespace quorvane::cache {
namespace {

namespace asio = boost::asio;

// The endpoint as logged: without user:password@ should the URL carry one.
std::string without_credentials(std::string_view url) {
  const auto authority = url.find("://");
  if (authority == std::string_view::npos) return std::string(url);
  const auto host_end = url.find_first_of("/?#", authority + 3);
  const auto at = url.substr(0, host_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority + 3)) + std::string(url.substr(at + 1));
}

}  // namespace

SemanticCache::SemanticCache(asio::any_io_executor executor, std::shared_ptr<SemanticIndex> index,
                             std::shared_ptr<EmbeddingsClient> embeddings, SemanticOptions options)
    : executor_(std::move(executor)),
      index_(std::move(index)),
      embeddings_(std::move(embeddings)),
      options_(options) {}

// Not a coroutine itself: the query is built during the call and moved into find_query(), so the
// awaitable holds no reference to the request or the tenant.
asio::awaitable<std::optional<std::string>> SemanticCache::find(const types::ChatCompletionRequest& request,
                                                                std::string_view tenant) {
  return find_query(semantic_query(request, tenant));
}

void SemanticCache::remember(const types::ChatCompletionRequest& request, std::string_view tenant,
                             std::string exact_key) {
  auto query = semantic_query(request, tenant);
  if (!query) return;
  // The coroutine gets its own shared_ptr and owned strings because it may outlive both the caller
  // and the last outside owner. shared_from_this() needs the object to be held by a shared_ptr.
  asio::co_spawn(executor_, remember_query(shared_from_this(), std::move(*query), std::move(exact_key)),
                 asio::detached);
}

asio::awaitable<std::optional<std::string>> SemanticCache::find_query(std::optional<SemanticQuery> query) {
  // An empty partition cannot match, so the call to the embeddings endpoint is spared. The first
  // question of a partition is therefore embedded by remember_query().
  if (!query || index_->entries_in(query->partition) == 0) co_return std::nullopt;
  const PartitionDigest partition = query->partition;
  auto unit = co_await unit_vector(std::move(query->text), query->text_digest);
  if (!unit) co_return std::nullopt;
  auto match = index_->nearest(*unit, partition, options_.threshold);
  if (!match) co_return std::nullopt;
  log::debug(kLogTarget, "Similarity cache: a stored question is {:.4f} similar", match->similarity);
  co_return std::move(match->exact_key);
}

asio::awaitable<void> SemanticCache::remember_query(std::shared_ptr<SemanticCache> self, SemanticQuery query,
                                                    std::string exact_key) {
  auto unit = co_await self->unit_vector(std::move(query.text), query.text_digest);
  if (!unit) co_return;
  if (!self->index_->add(*unit, query.partition, std::move(exact_key))) {
    self->warn("the index did not take the embedding");
  }
}

// The embedding of `text`, scaled to length 1: the one find() just made for it, or a
// new one. Nothing when the endpoint failed or the dimension is not the index's.
asio::awaitable<std::optional<std::vector<float>>> SemanticCache::unit_vector(std::string text,
                                                                             PartitionDigest text_digest) {
  // No suspension happens inside this loop, so no other coroutine on the loop can change recent_
  // during it. The vector is copied out because the entry may be needed again.
  for (const auto& recent : recent_) {
    if (recent.text_digest == text_digest) co_return recent.unit;
  }
  auto embedded = co_await embeddings_->embed(std::move(text));
  if (!embedded) {
    // A request cancelled because its client left also fails here, and says nothing about the
    // endpoint's health.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none) warn(embedded.error());  // else: the client left
    co_return std::nullopt;
  }
  // Read after the await, since the index may have received its first vector meanwhile. Dimension
  // 0 means no vector has fixed it yet, so any size passes; add() checks again under its lock.
  const std::size_t dimension = index_->dimension();
  if (dimension != 0 && embedded->size() != dimension) {
    warn(fmt::format("the embedding has {} dimensions where the index holds {}", embedded->size(), dimension));
    co_return std::nullopt;
  }
  if (options_.recent_embeddings > 0) {
    // Dropping the oldest first keeps at most recent_embeddings vectors; a hit does not renew an
    // entry's place.
    if (recent_.size() >= options_.recent_embeddings) recent_.pop_front();
    recent_.push_back(Recent{text_digest, *embedded});
  }
  co_return std::move(*embedded);
}

// The throttle belongs to the index, so all caches on the same index share one allowance. admit()
// gives nothing while warnings are held back, otherwise the number withheld since.
void SemanticCache::warn(std::string_view reason) const {
  const auto held_back = index_->warnings().admit();
  if (!held_back) return;
  const std::string endpoint = without_credentials(embeddings_->options().url);
  if (*held_back == 0) {
    log::warn(kLogTarget, "Similarity cache: embeddings from {} failed ({}); only exact matches are answered",
              endpoint, reason);
  } else {
    log::warn(kLogTarget,
              "Similarity cache: embeddings from {} failed ({}); only exact matches are answered "
              "({} similar warnings held back)",
              endpoint, reason, *held_back);
  }
}

}  // namespace quorvane::cache

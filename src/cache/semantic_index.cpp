/*
 * Holds unit vectors in an hnswlib graph and, beside it, what each vector stands for: partition,
 * exact-cache key and time added. The graph's label is the index into slots_, which ties the two
 * together. add() fills slots in turn and then reuses the oldest, under an exclusive lock;
 * nearest() and the counters take a shared one. The graph knows nothing of partitions or age, so
 * nearest() filters its results and widens the search when others crowd them out.
 */
#include "cache/semantic_index.hpp"

// hnswlib's own SIMD code (USE_SSE) also prefetches one link past the end of a
// level's list, a heap read out of bounds that AddressSanitizer stops on; without it
// the graph code is plain C++ and the distance below does the vector work.
#define NO_MANUAL_VECTORIZATION
#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include "cache/vector_dot.hpp"

namespace quorvane::cache {
namespace {

// Float rounding can put the similarity of equal vectors just under 1, so a threshold of 1.0 still
// accepts 0.999995.
constexpr float kRounding = 1e-5F;
constexpr std::size_t kFirstCapacity = 1024;
constexpr std::size_t kFirstNeighbours = 8;
// Entries of other partitions can crowd the nearest neighbours (the same question
// under many system texts): ask for more, up to this many, before giving up.
constexpr std::size_t kMostNeighbours = 256;

// Distance 1 − cosine between unit vectors.
class UnitVectorSpace final : public hnswlib::SpaceInterface<float> {
 public:
  explicit UnitVectorSpace(std::size_t dimension) : dimension_(dimension) {}
  std::size_t get_data_size() override { return dimension_ * sizeof(float); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return &distance; }
  // hnswlib keeps this pointer and hands it to distance() on each comparison, so the space must
  // not move or die before the graph.
  void* get_dist_func_param() override { return &dimension_; }

 private:
  static float distance(const void* a, const void* b, const void* dimension) {
    return 1.0F - dot(static_cast<const float*>(a), static_cast<const float*>(b),
                      *static_cast<const std::size_t*>(dimension));
  }
  std::size_t dimension_;
};

}  // namespace

struct SemanticIndex::Graph {
  Graph(std::size_t dimension, const SemanticIndexOptions& options, std::size_t capacity)
      : dimension(dimension), space(dimension), hnsw(&space, capacity, options.m, options.ef_construction) {
    hnsw.setEf(options.ef_search);
  }
  std::size_t dimension;
  // Declared before hnsw, because members are built in this order and hnsw reads the space in its
  // constructor; destruction runs the other way.
  UnitVectorSpace space;
  hnswlib::HierarchicalNSW<float> hnsw;
};

SemanticIndex::SemanticIndex(SemanticIndexOptions options, Clock clock)
    : options_(options), clock_(std::move(clock)) {
  // add() takes a remainder by max_entries, so it must not be 0.
  options_.max_entries = std::max<std::size_t>(options_.max_entries, 1);
}

SemanticIndex::~SemanticIndex() = default;

bool SemanticIndex::live(const Slot& slot, std::chrono::steady_clock::time_point now) const {
  return now - slot.added < options_.entry_ttl;
}

bool SemanticIndex::add(std::span<const float> unit, const PartitionDigest& partition, std::string exact_key) {
  if (unit.empty()) return false;
  const std::unique_lock lock(mutex_);
  if (slot_of_key_.contains(exact_key)) return true;
  try {
    if (!graph_) {
      graph_ = std::make_unique<Graph>(unit.size(), options_, std::min(kFirstCapacity, options_.max_entries));
    }
    // The first vector fixes the dimension. hnswlib reads that many floats from a bare pointer, so
    // another length must not get through.
    if (unit.size() != graph_->dimension) return false;
    // Slots are used as a ring: with max_entries 3, the additions numbered 0, 1, 2 fill slots 0,
    // 1, 2 and number 3 replaces slot 0, the oldest.
    const std::size_t slot = added_ % options_.max_entries;
    // Slots grow by one at a time, so one doubling is enough: slot 1024 takes the graph from 1024
    // to 2048, or to max_entries if that is less.
    if (slot >= graph_->hnsw.max_elements_) {
      graph_->hnsw.resizeIndex(std::min(graph_->hnsw.max_elements_ * 2, options_.max_entries));
    }
    graph_->hnsw.addPoint(unit.data(), slot);  // an occupied slot: the oldest entry makes room
    if (slot < slots_.size()) {
      // The replaced entry's key and count go before its slot is overwritten, while they can still
      // be read. A partition whose count reaches 0 is erased, so the map does not collect dead
      // partitions.
      slot_of_key_.erase(slots_[slot].exact_key);
      if (const auto old = per_partition_.find(slots_[slot].partition); old != per_partition_.end() && --old->second == 0) {
        per_partition_.erase(old);
      }
    } else {
      slots_.emplace_back();
    }
    slots_[slot] = Slot{partition, exact_key, clock_()};
    slot_of_key_.emplace(std::move(exact_key), slot);
    ++per_partition_[partition];
    ++added_;
    return true;
  } catch (const std::exception&) {  // hnswlib throws on allocation failures
    return false;
  }
}

std::optional<SemanticMatch> SemanticIndex::nearest(std::span<const float> unit, const PartitionDigest& partition,
                                                    float threshold) const {
  const std::shared_lock lock(mutex_);
  if (!graph_ || unit.size() != graph_->dimension || slots_.empty()) return std::nullopt;
  const auto now = clock_();
  std::vector<std::pair<float, hnswlib::labeltype>> found;
  // k grows 8, 32, 128, 256, held down to the number of slots: with 20 entries it goes from 8 to
  // 20.
  for (std::size_t k = std::min(kFirstNeighbours, slots_.size());; k = std::min({k * 4, kMostNeighbours, slots_.size()})) {
    try {
      auto queue = graph_->hnsw.searchKnn(unit.data(), k);
      found.clear();
      for (; !queue.empty(); queue.pop()) found.push_back(queue.top());  // farthest first
    } catch (const std::exception&) {
      return std::nullopt;
    }
    bool all_close = true;
    // The queue gives the farthest first, so walking backwards meets the nearest first. The first
    // one below the threshold ends the walk, as the rest are no closer.
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
      const float similarity = 1.0F - it->first;
      if (similarity < threshold - kRounding) {
        all_close = false;
        break;
      }
      const Slot& slot = slots_[it->second];
      if (slot.partition == partition && live(slot, now)) return SemanticMatch{slot.exact_key, similarity};
    }
    // Searching wider helps only if every neighbour was close enough but expired or of another
    // partition. Once one fell below the threshold, or k is at its limit, there is nothing more to
    // find.
    if (!all_close || k >= slots_.size() || k >= kMostNeighbours) return std::nullopt;
  }
}

// Uses the digest's leading bytes as the hash, so a digest must be at least as long as a size_t.
std::size_t SemanticIndex::DigestHash::operator()(const PartitionDigest& digest) const {
  std::size_t hash = 0;
  std::memcpy(&hash, digest.data(), sizeof hash);
  return hash;
}

// Expired entries count too, until their slot is reused; a count above 0 therefore does not
// promise a match.
std::size_t SemanticIndex::entries_in(const PartitionDigest& partition) const {
  const std::shared_lock lock(mutex_);
  const auto found = per_partition_.find(partition);
  return found == per_partition_.end() ? 0 : found->second;
}

std::size_t SemanticIndex::size() const {
  const std::shared_lock lock(mutex_);
  return slots_.size();
}

std::size_t SemanticIndex::dimension() const {
  const std::shared_lock lock(mutex_);
  return graph_ ? graph_->dimension : 0;
}

}  // namespace quorvane::cache

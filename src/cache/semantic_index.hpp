#pragma once
// The process-wide part of the similarity cache: unit vectors of past questions, each
// with the partition it belongs to (tenant, model, system text and settings, as a
// digest) and the exact-cache key of its stored answer. Every worker searches and adds
// through one instance; process-local (each proxy keeps its own, also when the answers
// themselves live in a shared Redis).
//
// An HNSW graph (hnswlib) over inner products: at 100,000 entries of 768 dimensions a
// lookup takes under a millisecond at p99 where a scan of every vector takes 20
// (bench/README.md). A near-duplicate that the graph does not reach, or that more than
// 256 entries of other partitions crowd out, is a miss, never a wrong answer.
// Bounded: at most `max_entries`, the oldest overwritten first; memory is about
// dimension × 4 + 700 bytes an entry (3.5 KiB at 768 dimensions, measured).
//
// Thread-safe: searches share a lock, adds take it alone (an add costs 0.4–1 ms of CPU
// at 768 dimensions, once per stored answer); nothing is held across a wait.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache/warn_throttle.hpp"

namespace quorvane::cache {

using PartitionDigest = std::array<unsigned char, 32>;

struct SemanticIndexOptions {
  std::size_t max_entries = 10'000;
  std::chrono::seconds entry_ttl{3600};  // older entries are never answered (their answers expired)
  std::size_t m = 16;                    // graph links per entry
  std::size_t ef_construction = 100;
  std::size_t ef_search = 64;
};

struct SemanticMatch {
  std::string exact_key;
  float similarity = 0;
};

class SemanticIndex {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit SemanticIndex(SemanticIndexOptions options, Clock clock = std::chrono::steady_clock::now);
  ~SemanticIndex();
  SemanticIndex(const SemanticIndex&) = delete;
  SemanticIndex& operator=(const SemanticIndex&) = delete;

  // Adds a unit vector (false when its dimension differs from the first one added, or
  // the graph refused it). A key already present is left as it is.
  bool add(std::span<const float> unit, const PartitionDigest& partition, std::string exact_key);

  // The most similar live entry of `partition` whose cosine similarity is at least
  // `threshold` (within float rounding: 1e-5), if any.
  std::optional<SemanticMatch> nearest(std::span<const float> unit, const PartitionDigest& partition,
                                       float threshold) const;

  // How many entries `partition` holds (expired ones included): with none, a lookup
  // need not embed the question at all.
  std::size_t entries_in(const PartitionDigest& partition) const;
  std::size_t size() const;
  std::size_t dimension() const;  // 0 until the first add
  // One warning a minute for the embedding failures of every worker.
  WarnThrottle& warnings() const { return warnings_; }

 private:
  struct Slot {
    PartitionDigest partition{};
    std::string exact_key;
    std::chrono::steady_clock::time_point added{};
  };
  struct Graph;
  struct DigestHash {
    std::size_t operator()(const PartitionDigest& digest) const;  // its first bytes: already uniform
  };

  bool live(const Slot& slot, std::chrono::steady_clock::time_point now) const;

  SemanticIndexOptions options_;
  Clock clock_;
  mutable std::shared_mutex mutex_;
  std::unique_ptr<Graph> graph_;  // created by the first add, when the dimension is known
  std::vector<Slot> slots_;
  std::unordered_map<std::string, std::size_t> slot_of_key_;
  std::unordered_map<PartitionDigest, std::size_t, DigestHash> per_partition_;
  std::size_t added_ = 0;  // slot of the next add: added_ % max_entries
  mutable WarnThrottle warnings_;
};

}  // namespace quorvane::cache

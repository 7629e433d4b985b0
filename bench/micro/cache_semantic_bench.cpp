// The similarity cache's lookup without the embedding call: the HNSW index the cache
// uses beside a scan of every stored vector with the same four-lane inner product, at
// 10,000 and 100,000 entries of 768 dimensions (the size of common local embedding
// models). Two shapes of data: `topics` (vectors around 2,000 random topic centres,
// cosine ~0.5 within a topic, as questions about the same things cluster) and `random`
// (no structure at all: the hardest case for a graph index). Each lookup is a stored
// question with noise added (cosine ~0.95 to it, a hit at the 0.92 threshold).
// Per-lookup percentiles, recall (the right entry found) and the index's memory per
// entry are reported as counters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cache/semantic_index.hpp"
#include "cache/vector_dot.hpp"

namespace {

using quorvane::cache::PartitionDigest;
using quorvane::cache::SemanticIndex;
using quorvane::cache::SemanticIndexOptions;

constexpr std::size_t kDimension = 768;
constexpr std::size_t kQueries = 512;
constexpr float kThreshold = 0.92F;

std::vector<float> unit(std::vector<float> v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(sum));
  return v;
}

std::size_t resident_bytes() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * 4096;
}

// Per-lookup time on this thread's CPU clock: a shared, loaded machine preempts the
// benchmark, and that wait is not the index's.
double thread_micros() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

struct Fixture {
  std::vector<std::vector<float>> stored;
  std::vector<std::vector<float>> queries;
  std::vector<std::size_t> answer;  // stored index each query is near
  std::unique_ptr<SemanticIndex> index;
  double bytes_per_entry = 0;
  double add_micros = 0;  // mean CPU time of one add while building
  PartitionDigest partition{};
};

constexpr std::size_t kTopics = 2000;

const Fixture& fixture(std::size_t entries, bool topics) {
  static std::map<std::pair<std::size_t, bool>, std::unique_ptr<Fixture>> built;
  auto& slot = built[{entries, topics}];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  Fixture& f = *slot;
  std::mt19937 random(42);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> centres(kTopics, std::vector<float>(kDimension));
  for (auto& centre : centres) {
    for (float& x : centre) x = normal(random);
  }
  f.stored.reserve(entries);
  for (std::size_t i = 0; i < entries; ++i) {
    std::vector<float> v(kDimension);
    for (float& x : v) x = normal(random);
    if (topics) {
      const auto& centre = centres[random() % kTopics];
      for (std::size_t d = 0; d < kDimension; ++d) v[d] += centre[d];
    }
    f.stored.push_back(unit(std::move(v)));
  }
  for (std::size_t q = 0; q < kQueries; ++q) {
    const std::size_t target = random() % entries;
    std::vector<float> v = f.stored[target];
    for (float& x : v) x += normal(random) * 0.33F / std::sqrt(static_cast<float>(kDimension));
    f.queries.push_back(unit(std::move(v)));
    f.answer.push_back(target);
  }
  SemanticIndexOptions options;
  options.max_entries = entries;
  const std::size_t before = resident_bytes();
  f.index = std::make_unique<SemanticIndex>(options);
  const double start = thread_micros();
  for (std::size_t i = 0; i < entries; ++i) f.index->add(f.stored[i], f.partition, std::to_string(i));
  f.add_micros = (thread_micros() - start) / static_cast<double>(entries);
  f.bytes_per_entry = static_cast<double>(resident_bytes() - before) / static_cast<double>(entries);
  return f;
}

void percentiles(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

// Runs `lookup(query index)` (true when it found the right entry) once per iteration.
template <class Lookup>
void measure(benchmark::State& state, Lookup lookup) {
  std::vector<double> micros;
  std::size_t q = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    const double start = thread_micros();
    const bool right = lookup(q);
    micros.push_back(thread_micros() - start);
    found += right ? 1 : 0;
    q = (q + 1) % kQueries;
  }
  percentiles(state, micros);
  state.counters["recall"] = static_cast<double>(found) / static_cast<double>(micros.size());
}

void BM_SemanticLookupHnsw(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)), state.range(1) == 1);
  measure(state, [&](std::size_t q) {
    auto match = f.index->nearest(f.queries[q], f.partition, kThreshold);
    benchmark::DoNotOptimize(match);
    return match && match->exact_key == std::to_string(f.answer[q]);
  });
  state.counters["bytes_per_entry"] = f.bytes_per_entry;
  state.counters["add_us"] = f.add_micros;
}

void BM_SemanticLookupScan(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)), state.range(1) == 1);
  measure(state, [&](std::size_t q) {
    float best = -2;
    std::size_t best_at = 0;
    for (std::size_t i = 0; i < f.stored.size(); ++i) {
      const float similarity = quorvane::cache::dot(f.queries[q].data(), f.stored[i].data(), kDimension);
      if (similarity > best) {
        best = similarity;
        best_at = i;
      }
    }
    return best >= kThreshold && best_at == f.answer[q];
  });
}

}  // namespace

// Arguments: entries, shape (1 topics, 0 random).
BENCHMARK(BM_SemanticLookupHnsw)
    ->ArgNames({"entries", "topics"})
    ->ArgsProduct({{10'000, 100'000}, {1, 0}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SemanticLookupScan)
    ->ArgNames({"entries", "topics"})
    ->ArgsProduct({{10'000, 100'000}, {1}})
    ->Unit(benchmark::kMicrosecond);

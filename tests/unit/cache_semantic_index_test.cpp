/*
 * Checks SemanticIndex by adding unit vectors under a partition and a key, then asking nearest()
 * for the best match in one partition at or above a threshold. The vectors are built so that the
 * right answer is known beforehand: at_cosine gives a chosen similarity, axis gives entries with
 * nothing in common, and seeded random units fill large indexes. Around that path the tests move a
 * clock by hand, run past the entry bound, and search from several threads during additions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "cache/semantic_index.hpp"

namespace quorvane::cache {
namespace {

using namespace std::chrono_literals;

// Each byte of the digest is the tag, so two partitions are equal exactly when their tags are.
PartitionDigest partition(unsigned char tag) {
  PartitionDigest digest{};
  digest.fill(tag);
  return digest;
}

// A unit vector at `cosine` to (1, 0, 0, 0).
std::vector<float> at_cosine(double cosine) {
  // The second component brings the length to 1: a cosine of 0.6 gives (0.6, 0.8, 0, 0). The
  // cosine must lie in [-1, 1], or the square root is NaN.
  return {static_cast<float>(cosine), static_cast<float>(std::sqrt(1 - cosine * cosine)), 0, 0};
}

// Axis `i` of a `dimension`-space.
std::vector<float> axis(std::size_t i, std::size_t dimension) {
  // `i` must be below `dimension`, as the write is unchecked. Different axes have cosine 0, so a
  // search near 1 can match only the same axis.
  std::vector<float> unit(dimension, 0.0F);
  unit[i] = 1;
  return unit;
}

// Normally distributed components divided by their length give directions spread evenly over the
// sphere. The generator comes by reference, so successive calls continue its sequence instead of
// repeating a vector.
std::vector<float> random_unit(std::mt19937& random, std::size_t dimension) {
  std::normal_distribution<float> normal;
  std::vector<float> unit(dimension);
  double sum = 0;
  for (float& value : unit) {
    value = normal(random);
    sum += value * value;
  }
  for (float& value : unit) value = static_cast<float>(value / std::sqrt(sum));
  return unit;
}

// A fixed seed repeats the same vectors on each run. With 16 or more dimensions, two of them
// practically never reach a cosine of 0.999, so a match at that threshold identifies one entry.
std::vector<std::vector<float>> random_units(unsigned seed, std::size_t count, std::size_t dimension) {
  std::mt19937 random(seed);
  std::vector<std::vector<float>> units;
  for (std::size_t i = 0; i < count; ++i) units.push_back(random_unit(random, dimension));
  return units;
}

TEST(SemanticIndex, AnswersAtOrAboveTheThresholdOnly) {
  struct Case {
    double cosine;
    float threshold;
    bool found;
  };
  // The threshold is inclusive: 0.92 matches at 0.92F and 0.919 does not. A threshold of 0 still
  // turns away the opposite vector, whose similarity is -1.
  const std::vector<Case> cases{
      {1.0, 1.0F, true},      // the same text at the strictest threshold
      {0.921, 0.92F, true},   {0.92, 0.92F, true},   {0.919, 0.92F, false},
      {0.5, 0.92F, false},    {0.0, 0.92F, false},   {-1.0, 0.0F, false},
      {0.01, 0.0F, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "cosine " << c.cosine << " threshold " << c.threshold);
    SemanticIndex index({});
    ASSERT_TRUE(index.add(at_cosine(1.0), partition(1), "key"));
    const auto match = index.nearest(at_cosine(c.cosine), partition(1), c.threshold);
    ASSERT_EQ(match.has_value(), c.found);
    if (match) {
      EXPECT_EQ(match->exact_key, "key");
      EXPECT_NEAR(match->similarity, c.cosine, 1e-5);
    }
  }
}

TEST(SemanticIndex, NeverAnswersFromAnotherPartitionEvenWhenCrowded) {
  SemanticIndex index({});
  // These entries are all perfect matches, so a search that took the best few overall and filtered
  // by partition afterwards would find nothing for partition 1.
  for (int i = 0; i < 100; ++i) {  // the same question under 100 other system texts
    ASSERT_TRUE(index.add(at_cosine(1.0), partition(2), "other-" + std::to_string(i)));
  }
  EXPECT_FALSE(index.nearest(at_cosine(1.0), partition(1), 0.9F).has_value());
  ASSERT_TRUE(index.add(at_cosine(0.97), partition(1), "mine"));
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(index.add(at_cosine(0.99), partition(3), "third-" + std::to_string(i)));
  const auto match = index.nearest(at_cosine(1.0), partition(1), 0.9F);
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->exact_key, "mine");
}

TEST(SemanticIndex, KeepsAtMostItsBoundAndOverwritesTheOldest) {
  SemanticIndexOptions options;
  options.max_entries = 4;
  SemanticIndex index(options);
  // Six entries go into four slots: k4 and k5 overwrite k0 and k1, leaving k2 to k5.
  for (std::size_t i = 0; i < 6; ++i) ASSERT_TRUE(index.add(axis(i, 8), partition(1), "k" + std::to_string(i)));
  EXPECT_EQ(index.size(), 4U);
  EXPECT_EQ(index.entries_in(partition(1)), 4U);
  EXPECT_EQ(index.entries_in(partition(2)), 0U);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const auto match = index.nearest(axis(i, 8), partition(1), 0.99F);
    EXPECT_EQ(match.has_value(), i >= 2);  // k0 and k1 made room
    // Without a match the expected key stands in for the found one, so this line checks only the
    // keys of real matches.
    EXPECT_EQ(match ? match->exact_key : "k" + std::to_string(i), "k" + std::to_string(i));
  }
  ASSERT_TRUE(index.add(axis(5, 8), partition(1), "k5"));  // already there: no room taken
  // k2 is now the oldest entry and would have been the one lost.
  EXPECT_TRUE(index.nearest(axis(2, 8), partition(1), 0.99F).has_value());
  // The bound is shared by all partitions: four additions under partition 2 push out the four
  // entries of partition 1.
  for (std::size_t i = 0; i < 4; ++i) ASSERT_TRUE(index.add(axis(i, 8), partition(2), "p2-" + std::to_string(i)));
  EXPECT_EQ(index.entries_in(partition(1)), 0U);
  EXPECT_EQ(index.entries_in(partition(2)), 4U);
  EXPECT_FALSE(index.nearest(axis(5, 8), partition(1), 0.99F).has_value());
}

TEST(SemanticIndex, GrowsPastItsFirstCapacityUpToTheBound) {
  SemanticIndexOptions options;
  options.max_entries = 1200;
  SemanticIndex index(options);
  const auto units = random_units(7, 1300, 32);
  for (std::size_t i = 0; i < units.size(); ++i) ASSERT_TRUE(index.add(units[i], partition(1), std::to_string(i)));
  EXPECT_EQ(index.size(), 1200U);
  // Entry 100 is the oldest survivor of 1300 additions to 1200 slots, 1200 is the first to
  // overwrite another, and 1299 is the newest.
  for (const std::size_t i : {100U, 1023U, 1024U, 1199U, 1200U, 1299U}) {
    const auto match = index.nearest(units[i], partition(1), 0.999F);
    EXPECT_TRUE(match.has_value() && match->exact_key == std::to_string(i)) << i;
  }
  for (const std::size_t i : {0U, 99U}) {  // overwritten
    EXPECT_FALSE(index.nearest(units[i], partition(1), 0.999F).has_value()) << i;
  }
}

// Every worker searches while answers are added (and the oldest overwritten): run
// under AddressSanitizer, this is where a missing lock shows.
TEST(SemanticIndex, WorkersSearchWhileAnswersAreAdded) {
  SemanticIndexOptions options;
  options.max_entries = 300;
  SemanticIndex index(options);
  const auto units = random_units(11, 600, 16);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(index.add(units[i], partition(1), std::to_string(i)));
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 400; ++i) {
        const auto match = index.nearest(units[(w * 97 + i) % 600], partition(1), 0.999F);
        // A miss is fine, since the entry may not be added yet or may already be overwritten. Only
        // a match carrying another entry's key is wrong.
        if (match && match->exact_key != std::to_string((w * 97 + i) % 600)) ++wrong;
      }
    });
  }
  for (int i = 100; i < 600; ++i) ASSERT_TRUE(index.add(units[i], partition(1), std::to_string(i)));
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(index.size(), 300U);
}

TEST(SemanticIndex, ExpiredEntriesAreNotAnswered) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  SemanticIndexOptions options;
  options.entry_ttl = 60s;
  SemanticIndex index(options, [&] { return now; });
  ASSERT_TRUE(index.add(at_cosine(1.0), partition(1), "key"));
  now += 59s;
  EXPECT_TRUE(index.nearest(at_cosine(1.0), partition(1), 0.9F).has_value());
  // The age is now exactly 60s, which already counts as expired.
  now += 1s;
  EXPECT_FALSE(index.nearest(at_cosine(1.0), partition(1), 0.9F).has_value());
}

TEST(SemanticIndex, RefusesAnotherDimensionThanTheFirst) {
  SemanticIndex index({});
  EXPECT_EQ(index.dimension(), 0U);
  EXPECT_FALSE(index.nearest(at_cosine(1.0), partition(1), 0.5F).has_value());
  ASSERT_TRUE(index.add(at_cosine(1.0), partition(1), "four"));
  EXPECT_EQ(index.dimension(), 4U);
  // The first successful add fixed the dimension at 4; refused vectors return false and leave the
  // size at 1.
  EXPECT_FALSE(index.add(axis(0, 3), partition(1), "three"));
  EXPECT_FALSE(index.add({}, partition(1), "none"));
  EXPECT_FALSE(index.nearest(axis(0, 3), partition(1), 0.5F).has_value());
  EXPECT_EQ(index.size(), 1U);
}

}  // namespace
}  // namespace quorvane::cache

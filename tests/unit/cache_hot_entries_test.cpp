/*
 * Pins down when the in-memory cache lets an entry go: by least recent use past a byte bound, by
 * expiry, or for its size. Times are passed in, so nothing here sleeps.
 */
#include <gtest/gtest.h>

#include <string>

#include "cache/hot_entries.hpp"

namespace quorvane::cache {
namespace {

using namespace std::chrono_literals;
const HotEntries::Time kT0 = HotEntries::Time(std::chrono::hours(1'000'000));

TEST(HotEntries, LeastRecentlyUsedGoFirstPastTheByteBound) {
  // 440 bytes hold four entries of 101 (404) but not a fifth (505), and 101 is below 110, the
  // quarter of the bound past which an entry stays out.
  HotEntries hot(4 * 110);  // room for four entries of 1 + 100 bytes... and a bit
  const std::string value(100, 'v');
  for (const char* key : {"a", "b", "c", "d"}) hot.put(key, value, kT0, kT0 + 1h);
  ASSERT_TRUE(hot.find("a", kT0));  // "a" is now the most recently used
  hot.put("e", value, kT0, kT0 + 1h);
  EXPECT_FALSE(hot.find("b", kT0)) << "the least recently used went first";
  for (const char* key : {"a", "c", "d", "e"}) EXPECT_TRUE(hot.find(key, kT0)) << key;
}

TEST(HotEntries, ExpiredEntriesAreNeverReturned) {
  HotEntries hot(1 << 20);
  hot.put("k", "v", kT0, kT0 + 10min);
  auto found = hot.find("k", kT0 + 10min - 1ms);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->value, "v");
  EXPECT_EQ(found->stored_at, kT0);
  // The expiry time itself already counts as expired.
  EXPECT_FALSE(hot.find("k", kT0 + 10min));
  // Asking with an earlier time, when the entry would still be live, shows that the lookup before
  // removed it.
  EXPECT_FALSE(hot.find("k", kT0)) << "dropped once seen expired";
}

TEST(HotEntries, AKeyStoredAgainIsReplacedAndLargeAnswersStayOut) {
  HotEntries hot(1000);
  hot.put("k", "first", kT0, kT0 + 1h);
  hot.put("k", "second", kT0 + 1s, kT0 + 1h);
  auto found = hot.find("k", kT0 + 2s);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->value, "second");
  EXPECT_EQ(found->stored_at, kT0 + 1s);
  hot.put("big", std::string(300, 'x'), kT0, kT0 + 1h);  // over a quarter of the bound
  EXPECT_FALSE(hot.find("big", kT0));
  EXPECT_TRUE(hot.find("k", kT0 + 2s));
}

}  // namespace
}  // namespace quorvane::cache

/*
 * Tests an allocator that hands out large blocks from a reserved address range, with a separate
 * supply for each block size. A released block keeps its pages for the next acquire() of that size
 * until give_back_idle() finds it idle for a second, or until too much is held. The tests pass
 * their own times to release() and give_back_idle() instead of sleeping, and ask the kernel which
 * pages are really resident.
 */
#include "memory/large_blocks.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace quorvane::memory {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t kMiB = std::size_t{1} << 20;

// Pages of [block, block + bytes) resident in memory.
std::size_t resident_pages(const void* block, std::size_t bytes) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // mincore() fills one byte for each page, so the count is rounded up to include a partly covered
  // last page.
  std::vector<unsigned char> pages((bytes + page - 1) / page);
  if (mincore(const_cast<void*>(block), bytes, pages.data()) != 0) return 0;
  std::size_t resident = 0;
  // Only the lowest bit says whether the page is resident; the others have no defined meaning.
  for (unsigned char p : pages) resident += p & 1U;
  return resident;
}

std::unique_ptr<LargeBlocks> blocks_with_range(std::size_t range) { return std::make_unique<LargeBlocks>(range); }

TEST(LargeBlocks, ServesLargeSizesFromBlocksOfTheirOwnAndNothingElse) {
  auto blocks = blocks_with_range(64 * kMiB);
  struct Case {
    std::size_t size;
    bool served;
  };
  // Both limits are tested from each side, and sizes just above a power of two make sure a block
  // is large enough for the request and not merely for the size below it.
  const Case cases[] = {
      {LargeBlocks::kSmallest - 1, false}, {LargeBlocks::kSmallest, true}, {LargeBlocks::kSmallest + 1, true},
      {2 * kMiB, true},  {2 * kMiB + 4096, true}, {LargeBlocks::kLargest, true},
      {LargeBlocks::kLargest + 1, false}, {0, false},
  };
  std::vector<std::pair<unsigned char*, std::size_t>> taken;
  for (const auto& c : cases) {
    void* block = blocks->acquire(c.size);
    EXPECT_EQ(block != nullptr, c.served) << c.size;
    if (block == nullptr) continue;
    EXPECT_TRUE(blocks->owns(block));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 4096, 0U);
    taken.emplace_back(static_cast<unsigned char*>(block), c.size);
  }
  // Every byte of every block is writable and no two blocks overlap.
  for (std::size_t i = 0; i < taken.size(); ++i) std::memset(taken[i].first, static_cast<int>(i + 1), taken[i].second);
  // Checking starts only after all blocks are filled, so an overlap would show up as a later
  // block's number in an earlier block.
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const auto* block = taken[i].first;
    const std::size_t size = taken[i].second;
    EXPECT_EQ(block[0], i + 1);
    EXPECT_EQ(block[size - 1], i + 1);
    EXPECT_EQ(block[size / 2], i + 1);
  }
  EXPECT_GE(blocks->used_bytes(), 2 * kMiB);
  for (const auto& [block, size] : taken) EXPECT_TRUE(blocks->release(block));
  EXPECT_EQ(blocks->used_bytes(), 0U);

  int on_the_stack = 0;
  std::vector<char> elsewhere(16);
  // A pointer from elsewhere, null included, is refused with false and changes nothing.
  EXPECT_FALSE(blocks->owns(&on_the_stack));
  EXPECT_FALSE(blocks->release(&on_the_stack));
  EXPECT_FALSE(blocks->release(elsewhere.data()));
  EXPECT_FALSE(blocks->release(nullptr));
}

TEST(LargeBlocks, AReleasedBlockIsTakenAgainWithItsPagesAndGivenBackOnlyOnceIdle) {
  auto blocks = blocks_with_range(64 * kMiB);
  const auto t0 = LargeBlocks::Clock::now();
  auto* first = static_cast<unsigned char*>(blocks->acquire(2 * kMiB));
  auto* second = static_cast<unsigned char*>(blocks->acquire(2 * kMiB));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Writing is what makes the pages resident; without it there would be nothing to observe being
  // given back.
  std::memset(first, 0xAB, 2 * kMiB);
  std::memset(second, 0xCD, 2 * kMiB);
  // The count is recorded rather than computed, and serves below as the value the still held block
  // must keep.
  const std::size_t pages = resident_pages(first, 2 * kMiB);
  EXPECT_GT(pages, 0U);

  blocks->release(first, t0);
  // Releasing 600 ms apart separates the two: at t0 + 1000 ms the first has been idle for the full
  // second, the second for only 400 ms.
  blocks->release(second, t0 + 600ms);
  EXPECT_EQ(blocks->held_bytes(), 4 * kMiB);
  EXPECT_EQ(blocks->give_back_idle(t0 + 999ms), 0U);  // nothing idle for a second yet
  EXPECT_EQ(blocks->give_back_idle(t0 + 1000ms), 2 * kMiB);
  EXPECT_EQ(blocks->held_bytes(), 2 * kMiB);
  EXPECT_EQ(resident_pages(first, 2 * kMiB), 0U);
  EXPECT_EQ(resident_pages(second, 2 * kMiB), pages);

  // The block still held comes first, pages and bytes as they were; then the one given
  // back, whose pages come back as zeros.
  auto* again = static_cast<unsigned char*>(blocks->acquire(2 * kMiB));
  EXPECT_EQ(again, second);
  // A reused block still has its previous contents, so a caller must not expect zeroed memory from
  // acquire().
  EXPECT_EQ(again[12345], 0xCD);
  auto* cold = static_cast<unsigned char*>(blocks->acquire(2 * kMiB));
  EXPECT_EQ(cold, first);
  EXPECT_EQ(cold[0], 0);
  EXPECT_EQ(cold[2 * kMiB - 1], 0);
  blocks->release(again, t0 + 2s);
  blocks->release(cold, t0 + 2s);
  EXPECT_EQ(blocks->give_back_idle(t0 + 3s), 4 * kMiB);
  EXPECT_EQ(blocks->held_bytes(), 0U);
}

TEST(LargeBlocks, WhatABurstReleasesBeyondTheHeldLimitGoesBackAtOnce) {
  auto blocks = blocks_with_range(64 * kMiB);
  constexpr std::size_t kBlock = 4 * kMiB;
  // As many blocks as the held limit takes, plus two that exceed it. Each size has the full 64 MiB
  // to itself, which is 16 blocks of 4 MiB, so kCount must not pass 16 or an acquire() here
  // returns null.
  constexpr std::size_t kCount = LargeBlocks::kMaxHeld / kBlock + 2;
  std::vector<unsigned char*> taken;
  for (std::size_t i = 0; i < kCount; ++i) {
    taken.push_back(static_cast<unsigned char*>(blocks->acquire(kBlock)));
    ASSERT_NE(taken.back(), nullptr);
    std::memset(taken.back(), 0x5A, kBlock);
  }
  const auto t0 = LargeBlocks::Clock::now();
  // Blocks go back in the order they were taken, so the first ones fill the limit and the last two
  // lose their pages at once.
  for (auto* block : taken) blocks->release(block, t0);
  EXPECT_EQ(blocks->held_bytes(), LargeBlocks::kMaxHeld);
  EXPECT_GT(resident_pages(taken.front(), kBlock), 0U);
  EXPECT_EQ(resident_pages(taken[kCount - 2], kBlock), 0U);
  EXPECT_EQ(resident_pages(taken.back(), kBlock), 0U);
  EXPECT_EQ(blocks->give_back_idle(t0 + 1s), LargeBlocks::kMaxHeld);
  EXPECT_EQ(blocks->held_bytes(), 0U);
  EXPECT_EQ(resident_pages(taken.front(), kBlock), 0U);
}

TEST(LargeBlocks, ASizeWhoseBlocksAreAllInUseIsNotServedUntilOneIsReleased) {
  auto blocks = blocks_with_range(64 * kMiB);  // two blocks of 32 MiB, 256 of 256 KiB
  void* a = blocks->acquire(LargeBlocks::kLargest);
  void* b = blocks->acquire(LargeBlocks::kLargest);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // An exhausted size gives null; it neither waits nor borrows from another size.
  EXPECT_EQ(blocks->acquire(LargeBlocks::kLargest), nullptr);
  void* small = blocks->acquire(LargeBlocks::kSmallest);  // other sizes are unaffected
  EXPECT_NE(small, nullptr);
  blocks->release(b);
  // b is the only free block of this size, so it must be the one returned.
  EXPECT_EQ(blocks->acquire(LargeBlocks::kLargest), b);
  blocks->release(a);
  blocks->release(b);
  blocks->release(small);

  // A range too small for one block of every size reserves nothing.
  auto none = blocks_with_range(LargeBlocks::kLargest - 1);
  EXPECT_EQ(none->acquire(LargeBlocks::kSmallest), nullptr);
  EXPECT_EQ(none->give_back_idle(), 0U);
}

TEST(LargeBlocks, ThreadsTakeAndReleaseBlocksWhileIdleOnesAreGivenBack) {
  // Large enough that four threads holding one block each can't run short, which is why a null
  // below counts as a fault.
  auto blocks = blocks_with_range(256 * kMiB);
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::atomic<int> broken{0};
  std::atomic<bool> done{false};
  std::thread giver([&] {
    for (int i = 0; i < 10'000 && !done.load(); ++i) {
      // As if a second had passed at every call: every released block is idle.
      blocks->give_back_idle(LargeBlocks::Clock::now() + 1h);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Sizes cycle through 256 KiB, 512 KiB, 1 MiB and 2 MiB. Adding t puts the threads on
        // different sizes in the same round, while over time they all share every supply.
        const std::size_t size = LargeBlocks::kSmallest << ((round + t) % 4);
        auto* block = static_cast<unsigned char*>(blocks->acquire(size));
        if (block == nullptr) {
          ++broken;
          continue;
        }
        // Truncated to a byte: thread 3 in round 299 gives 93 + 299 = 392, stored as 136.
        const auto mark = static_cast<unsigned char>(t * 31 + round);
        block[0] = mark;
        block[size - 1] = mark;
        std::this_thread::yield();
        // The yield gives the other threads time to interfere. A block handed out twice, or one
        // whose pages were given back while in use, would no longer hold the mark.
        if (block[0] != mark || block[size - 1] != mark) ++broken;
        blocks->release(block);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  done = true;
  giver.join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(blocks->used_bytes(), 0U);
}

}  // namespace
}  // namespace quorvane::memory

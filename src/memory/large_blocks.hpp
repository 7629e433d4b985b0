#pragma once

// Large allocations (request bodies, their decoded and re-encoded copies) served from
// memory of their own, so that what a burst of large bodies took goes back to the system
// about a second after the burst instead of staying held by the general allocator.
//
// Blocks come in eight sizes, 256 KiB to 32 MiB by powers of two, each size from its own
// range of one address-space reservation (so a pointer's owner and size follow from its
// address, without a header). A released block stays ready for the next request of its
// size, up to kMaxHeld in all; `give_back_idle` returns to the system the blocks that were
// not taken again for a second. Thread safe; nothing here allocates through operator new,
// so the process's operator new may call it.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace quorvane::memory {

class LargeBlocks {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kSmallest = std::size_t{256} << 10;
  static constexpr std::size_t kSizes = 8;
  static constexpr std::size_t kLargest = kSmallest << (kSizes - 1);  // 32 MiB
  // A block released this long ago and not taken again is given back.
  static constexpr std::chrono::milliseconds kIdle{1000};
  // At most this much of released blocks is kept for reuse; past it a released block is
  // given back at once (after a burst, the kept blocks would only add to its peak).
  static constexpr std::size_t kMaxHeld = std::size_t{16} << 20;

  // Reserves `range_bytes` of address space per block size (rounded down to a whole
  // number of blocks; at most kMaxBlocks each). Without a reservation every `acquire`
  // answers nullptr.
  explicit LargeBlocks(std::size_t range_bytes = std::size_t{1} << 30);
  ~LargeBlocks();
  LargeBlocks(const LargeBlocks&) = delete;
  LargeBlocks& operator=(const LargeBlocks&) = delete;

  // A block of at least `size` bytes, or nullptr: a size outside [kSmallest, kLargest],
  // every block of its size in use, or no reservation.
  void* acquire(std::size_t size) noexcept;
  // Takes back a block from `acquire`; false (and nothing done) for any other pointer.
  bool release(void* block, Clock::time_point now = Clock::now()) noexcept;
  bool owns(const void* pointer) const noexcept {
    const auto* byte = static_cast<const std::byte*>(pointer);
    return byte >= base_ && byte < end_;
  }
  // Returns to the system the released blocks idle for kIdle at `now`; their address
  // ranges stay reserved for later blocks. Answers the bytes given back.
  std::size_t give_back_idle(Clock::time_point now = Clock::now()) noexcept;

  // Bytes of released blocks not yet given back.
  std::size_t held_bytes() const noexcept;
  // Bytes of blocks in use.
  std::size_t used_bytes() const noexcept;

  static constexpr std::size_t kMaxBlocks = 4096;

 private:
  struct Released {
    std::uint32_t block;
    std::uint32_t at_ms;  // steady milliseconds, wrapping
  };
  struct Size {
    std::size_t count = 0;  // blocks in this size's range
    std::size_t fresh = 0;  // blocks below this index have been mapped once
    std::size_t used = 0;
    std::size_t ready_count = 0;
    std::size_t cold_count = 0;
    std::array<Released, kMaxBlocks> ready{};  // oldest first; pages still resident
    std::array<std::uint32_t, kMaxBlocks> cold{};  // given back; mapped, pages not resident
  };

  std::byte* block_address(std::size_t size_index, std::size_t block) const noexcept;

  std::byte* base_ = nullptr;
  std::byte* end_ = nullptr;
  std::size_t range_ = 0;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;  // bytes of the ready blocks
  std::array<Size, kSizes> sizes_{};
};

// The process-wide instance behind the quorvane binary's operator new; reserved the first
// time it is asked for.
LargeBlocks& large_blocks() noexcept;
// The process-wide instance if it exists (nullptr before the first large allocation).
LargeBlocks* large_blocks_if_reserved() noexcept;

}  // namespace quorvane::memory

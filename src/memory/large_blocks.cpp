#include "memory/large_blocks.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <new>

namespace quorvane::memory {
namespace {

constexpr std::size_t block_bytes(std::size_t size_index) { return LargeBlocks::kSmallest << size_index; }

std::uint32_t milliseconds(LargeBlocks::Clock::time_point at) {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
  return static_cast<std::uint32_t>(since.count());  // wraps; compared by difference
}

// The smallest size whose blocks hold `size` bytes.
std::size_t size_index_for(std::size_t size) {
  const std::size_t rounded = std::bit_ceil(std::max(size, LargeBlocks::kSmallest));
  return static_cast<std::size_t>(std::countr_zero(rounded) - std::countr_zero(LargeBlocks::kSmallest));
}

}  // namespace

LargeBlocks::LargeBlocks(std::size_t range_bytes) : range_(range_bytes / kLargest * kLargest) {
  if (range_ == 0) return;  // too small to hold the largest block: no blocks at all
  for (std::size_t i = 0; i < kSizes; ++i) sizes_[i].count = std::min(range_ / block_bytes(i), kMaxBlocks);
  // Address space only: no memory is committed until a block is first mapped.
  void* reserved = mmap(nullptr, range_ * kSizes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved == MAP_FAILED) return;
  base_ = static_cast<std::byte*>(reserved);
  end_ = base_ + range_ * kSizes;
}

LargeBlocks::~LargeBlocks() {
  if (base_ != nullptr) munmap(base_, range_ * kSizes);
}

std::byte* LargeBlocks::block_address(std::size_t size_index, std::size_t block) const noexcept {
  return base_ + range_ * size_index + block * block_bytes(size_index);
}

void* LargeBlocks::acquire(std::size_t size) noexcept {
  if (base_ == nullptr || size < kSmallest || size > kLargest) return nullptr;
  const std::size_t index = size_index_for(size);
  Size& blocks = sizes_[index];
  std::size_t block = 0;
  {
    const std::lock_guard lock(mutex_);
    if (blocks.ready_count > 0) {
      // The most recently released: its pages are the likeliest to be in cache.
      block = blocks.ready[--blocks.ready_count].block;
      held_ -= block_bytes(index);
      ++blocks.used;
      return block_address(index, block);
    }
    if (blocks.cold_count > 0) {
      block = blocks.cold[--blocks.cold_count];
      ++blocks.used;
      return block_address(index, block);
    }
    if (blocks.fresh == blocks.count) return nullptr;
    block = blocks.fresh++;
    ++blocks.used;
  }
  // First use of this block's range: make it accessible (outside the lock; it is ours).
  std::byte* address = block_address(index, block);
  if (mprotect(address, block_bytes(index), PROT_READ | PROT_WRITE) != 0) {
    // Out of mappings: this block's range stays reserved and unused.
    const std::lock_guard lock(mutex_);
    --blocks.used;
    return nullptr;
  }
  return address;
}

bool LargeBlocks::release(void* pointer, Clock::time_point now) noexcept {
  if (!owns(pointer)) return false;
  const auto offset = static_cast<std::size_t>(static_cast<std::byte*>(pointer) - base_);
  const std::size_t index = offset / range_;
  const auto block = static_cast<std::uint32_t>(offset % range_ / block_bytes(index));
  Size& blocks = sizes_[index];
  {
    const std::lock_guard lock(mutex_);
    --blocks.used;
    if (held_ + block_bytes(index) <= kMaxHeld) {
      // Appended in time order (taken under the lock), so the oldest stay at the front.
      blocks.ready[blocks.ready_count++] = Released{block, milliseconds(now)};
      held_ += block_bytes(index);
      return true;
    }
  }
  // A burst: what it freed beyond kMaxHeld goes back at once.
  (void)madvise(pointer, block_bytes(index), MADV_DONTNEED);
  const std::lock_guard lock(mutex_);
  blocks.cold[blocks.cold_count++] = block;
  return true;
}

std::size_t LargeBlocks::give_back_idle(Clock::time_point now) noexcept {
  if (base_ == nullptr) return 0;
  const std::uint32_t now_ms = milliseconds(now);
  const auto idle_ms = static_cast<std::uint32_t>(kIdle.count());
  std::size_t given_back = 0;
  for (std::size_t index = 0; index < kSizes; ++index) {
    Size& blocks = sizes_[index];
    // The idle blocks leave the ready list under the lock and are given back outside it
    // (releasing a few MiB of pages takes a while); only then are they offered again.
    std::array<std::uint32_t, kMaxBlocks> idle;
    std::size_t idle_count = 0;
    {
      const std::lock_guard lock(mutex_);
      while (idle_count < blocks.ready_count &&
             static_cast<std::uint32_t>(now_ms - blocks.ready[idle_count].at_ms) >= idle_ms) {
        idle[idle_count] = blocks.ready[idle_count].block;
        ++idle_count;
      }
      std::copy(blocks.ready.begin() + static_cast<std::ptrdiff_t>(idle_count),
                blocks.ready.begin() + static_cast<std::ptrdiff_t>(blocks.ready_count), blocks.ready.begin());
      blocks.ready_count -= idle_count;
      held_ -= idle_count * block_bytes(index);
    }
    if (idle_count == 0) continue;
    for (std::size_t i = 0; i < idle_count; ++i) {
      // The mapping stays; its pages are dropped and read as zeros when touched again.
      (void)madvise(block_address(index, idle[i]), block_bytes(index), MADV_DONTNEED);
    }
    given_back += idle_count * block_bytes(index);
    const std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < idle_count; ++i) blocks.cold[blocks.cold_count++] = idle[i];
  }
  return given_back;
}

std::size_t LargeBlocks::held_bytes() const noexcept {
  const std::lock_guard lock(mutex_);
  return held_;
}

std::size_t LargeBlocks::used_bytes() const noexcept {
  const std::lock_guard lock(mutex_);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < kSizes; ++i) bytes += sizes_[i].used * block_bytes(i);
  return bytes;
}

namespace {

// Constructed in place and never destroyed: operator delete may still run for blocks
// during the destruction of other static objects at exit.
alignas(LargeBlocks) std::byte instance_storage[sizeof(LargeBlocks)];
std::atomic<LargeBlocks*> instance{nullptr};

}  // namespace

LargeBlocks& large_blocks() noexcept {
  // Reserved once, by whichever thread asks first.
  static LargeBlocks* const kReserved = [] {
    auto* made = new (instance_storage) LargeBlocks();
    instance.store(made, std::memory_order_release);
    return made;
  }();
  return *kReserved;
}

LargeBlocks* large_blocks_if_reserved() noexcept { return instance.load(std::memory_order_acquire); }

}  // namespace quorvane::memory

// The binary's operator new and delete: large blocks from memory::LargeBlocks (given back
// to the system a second after their last use), everything else from mimalloc.
//
// mimalloc keeps a freed large span committed while its segment still holds other live
// objects, and gives it back only when a later page is carved from that segment. After a
// burst of 2 MiB bodies nothing is, and tens of MB stayed held indefinitely; giving every
// span back at once instead cost a quarter of the throughput of 256 KiB bodies. Measured
// in bench/memory.

#include <mimalloc.h>

#include <cstddef>
#include <new>

#include "memory/large_blocks.hpp"

namespace {

using quorvane::memory::LargeBlocks;

void* allocate(std::size_t size) {
  if (size >= LargeBlocks::kSmallest) {
    if (void* block = quorvane::memory::large_blocks().acquire(size)) return block;
  }
  return mi_new(size);
}

void* allocate_nothrow(std::size_t size) noexcept {
  if (size >= LargeBlocks::kSmallest) {
    if (void* block = quorvane::memory::large_blocks().acquire(size)) return block;
  }
  return mi_new_nothrow(size);
}

void deallocate(void* pointer) noexcept {
  // Before the first large allocation there is no instance and no block to take back.
  LargeBlocks* blocks = quorvane::memory::large_blocks_if_reserved();
  if (blocks != nullptr && blocks->release(pointer)) return;
  mi_free(pointer);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept { return allocate_nothrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t& /*tag*/) noexcept { return allocate_nothrow(size); }

void operator delete(void* pointer) noexcept { deallocate(pointer); }
void operator delete[](void* pointer) noexcept { deallocate(pointer); }
void operator delete(void* pointer, std::size_t /*size*/) noexcept { deallocate(pointer); }
void operator delete[](void* pointer, std::size_t /*size*/) noexcept { deallocate(pointer); }
void operator delete(void* pointer, const std::nothrow_t& /*tag*/) noexcept { deallocate(pointer); }
void operator delete[](void* pointer, const std::nothrow_t& /*tag*/) noexcept { deallocate(pointer); }

// Over-aligned allocations are few and small: mimalloc serves them all.
void* operator new(std::size_t size, std::align_val_t align) {
  return mi_new_aligned(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return mi_new_aligned(size, static_cast<std::size_t>(align));
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t& /*tag*/) noexcept {
  return mi_new_aligned_nothrow(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t& /*tag*/) noexcept {
  return mi_new_aligned_nothrow(size, static_cast<std::size_t>(align));
}
void operator delete(void* pointer, std::align_val_t /*align*/) noexcept { mi_free(pointer); }
void operator delete[](void* pointer, std::align_val_t /*align*/) noexcept { mi_free(pointer); }
void operator delete(void* pointer, std::size_t /*size*/, std::align_val_t /*align*/) noexcept { mi_free(pointer); }
void operator delete[](void* pointer, std::size_t /*size*/, std::align_val_t /*align*/) noexcept { mi_free(pointer); }
void operator delete(void* pointer, std::align_val_t /*align*/, const std::nothrow_t& /*tag*/) noexcept {
  mi_free(pointer);
}
void operator delete[](void* pointer, std::align_val_t /*align*/, const std::nothrow_t& /*tag*/) noexcept {
  mi_free(pointer);
}

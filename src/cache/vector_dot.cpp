/*
 * Sums products sixteen floats per round into two separate eight-lane accumulators, folds those
 * into one float, then adds leftover elements singly.
 */
#include "cache/vector_dot.hpp"

#include <cstring>

namespace quorvane::cache {

#if defined(__x86_64__) && !defined(__clang__)
#define QUORVANE_DOT_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUORVANE_DOT_CLONES
#endif

QUORVANE_DOT_CLONES float dot(const float* a, const float* b, std::size_t size) {
  using Lanes = float __attribute__((vector_size(32)));
  constexpr std::size_t kLanes = 8;
  constexpr std::size_t kStep = 2 * kLanes;
  Lanes first = {};
  Lanes second = {};
  // Size 35 gives 32, leaving indices 32 to 34 for the scalar loop; below 16 this is 0.
  const std::size_t whole = size - size % kStep;
  for (std::size_t i = 0; i < whole; i += kStep) {
    Lanes x;
    Lanes y;
    // Copied because dereferencing a Lanes pointer would require 32-byte alignment, which callers
    // need not provide.
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    first += x * y;
    std::memcpy(&x, a + i + kLanes, sizeof x);
    std::memcpy(&y, b + i + kLanes, sizeof y);
    second += x * y;
  }
  const Lanes total = first + second;
  float result = ((total[0] + total[1]) + (total[2] + total[3])) + ((total[4] + total[5]) + (total[6] + total[7]));
  for (std::size_t i = whole; i < size; ++i) result += a[i] * b[i];
  return result;
}

}  // namespace quorvane::cache

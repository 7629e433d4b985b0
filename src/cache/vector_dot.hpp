#pragma once
// The inner product of two float vectors, four lanes at a time with four partial sums
// (GCC vector extensions: SSE2 on every x86-64, NEON on arm64), so it needs no
// -march flag and no fast-math. Unaligned data is fine.

#include <cstddef>
#include <cstring>

namespace quorvane::cache {

inline float dot(const float* a, const float* b, std::size_t size) {
  using Lanes = float __attribute__((vector_size(16)));
  constexpr std::size_t kLanes = 4;
  constexpr std::size_t kStep = 4 * kLanes;
  Lanes sums[4] = {};
  std::size_t i = 0;
  for (; i + kStep <= size; i += kStep) {
    for (std::size_t part = 0; part < 4; ++part) {
      Lanes x;
      Lanes y;
      std::memcpy(&x, a + i + part * kLanes, sizeof x);
      std::memcpy(&y, b + i + part * kLanes, sizeof y);
      sums[part] += x * y;
    }
  }
  const Lanes total = (sums[0] + sums[1]) + (sums[2] + sums[3]);
  float result = (total[0] + total[1]) + (total[2] + total[3]);
  for (; i < size; ++i) result += a[i] * b[i];
  return result;
}

}  // namespace quorvane::cache

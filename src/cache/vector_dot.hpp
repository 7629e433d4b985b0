#pragma once
// The inner product of two float vectors, for the similarity index and its benchmark.

#include <cstddef>

namespace quorvane::cache {

// Eight lanes at a time with two partial sums; built twice (AVX2, and SSE2 for any
// x86-64) and chosen by the CPU at load time, so it needs no -march flag and no
// fast-math. Unaligned data is fine.
float dot(const float* a, const float* b, std::size_t size);

}  // namespace quorvane::cache

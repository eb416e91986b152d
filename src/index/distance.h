// The one distance kernel. Smaller is closer for every metric. Results are
// visible to callers to the last bit, so the accumulation order is fixed:
//   1. two 8-lane accumulators A and B; each 16-block adds its first eight
//      terms into A and its last eight into B by fused multiply-add;
//   2. at most one remaining 8-block goes into A;
//   3. S = B + A, T[j] = S[j+4] + S[j], sum = (T0 + T1) + (T2 + T3);
//   4. of the 0..7 tail components, when four or more remain the first four
//      terms are rounded separately and added in order; every other tail
//      component is added by a scalar fused multiply-add.
// The build disables floating-point contraction so the compiler cannot fuse
// any other step. The metric is read from the header on every call (1 L2,
// 2 inner product, anything else cosine without normalisation).
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>

#include "storage/engine.h"

namespace zorvane {

namespace distance_detail {

template <bool kSquaredDifference>
inline __attribute__((always_inline)) float accumulate(const float* a, const float* b, uint32_t dim) {
  __m256 acc_a = _mm256_setzero_ps();
  __m256 acc_b = _mm256_setzero_ps();
  uint32_t i = 0;
  for (; dim - i >= 16; i += 16) {
    __m256 a0 = _mm256_loadu_ps(a + i), b0 = _mm256_loadu_ps(b + i);
    __m256 a1 = _mm256_loadu_ps(a + i + 8), b1 = _mm256_loadu_ps(b + i + 8);
    if constexpr (kSquaredDifference) {
      __m256 d0 = _mm256_sub_ps(a0, b0), d1 = _mm256_sub_ps(a1, b1);
      acc_a = _mm256_fmadd_ps(d0, d0, acc_a);
      acc_b = _mm256_fmadd_ps(d1, d1, acc_b);
    } else {
      acc_a = _mm256_fmadd_ps(a0, b0, acc_a);
      acc_b = _mm256_fmadd_ps(a1, b1, acc_b);
    }
  }
  if (dim - i >= 8) {
    __m256 a0 = _mm256_loadu_ps(a + i), b0 = _mm256_loadu_ps(b + i);
    if constexpr (kSquaredDifference) {
      __m256 d0 = _mm256_sub_ps(a0, b0);
      acc_a = _mm256_fmadd_ps(d0, d0, acc_a);
    } else {
      acc_a = _mm256_fmadd_ps(a0, b0, acc_a);
    }
    i += 8;
  }
  __m256 s = _mm256_add_ps(acc_b, acc_a);
  __m128 t = _mm_add_ps(_mm256_extractf128_ps(s, 1), _mm256_castps256_ps128(s));
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, t);
  float sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);

  if (dim - i >= 4) {
    float terms[4];
    for (int j = 0; j < 4; ++j) {
      if constexpr (kSquaredDifference) {
        float d = a[i + j] - b[i + j];
        terms[j] = d * d;
      } else {
        terms[j] = a[i + j] * b[i + j];
      }
    }
    sum = sum + terms[0];
    sum = sum + terms[1];
    sum = sum + terms[2];
    sum = sum + terms[3];
    i += 4;
  }
  for (; i < dim; ++i) {
    if constexpr (kSquaredDifference) {
      float d = a[i] - b[i];
      sum = std::fma(d, d, sum);
    } else {
      sum = std::fma(a[i], b[i], sum);
    }
  }
  return sum;
}

}  // namespace distance_detail

// `a` is the query side, `b` a stored vector; both hold `dim` values.
inline __attribute__((always_inline)) float vector_distance(const Engine& engine, const float* a, const float* b,
                                                            uint32_t dim) {
  switch (load_relaxed(engine.header().metric)) {
    case L2:
      return distance_detail::accumulate<true>(a, b, dim);
    case INNER_PRODUCT:
      return -distance_detail::accumulate<false>(a, b, dim);  // a sign flip: a zero sum gives -0.0
    default:
      return 1.0f - distance_detail::accumulate<false>(a, b, dim);
  }
}

}  // namespace zorvane

/*
 * Computes the matrix products and RMS normalisation of the transformer on the CPU. The matrix
 * entry points divide rows among the worker pool, and each row becomes a dot product of f32 or
 * bf16 weights with an f32 vector. The dot products keep 64 running sums, with element i going to
 * sum i % 64, and add them up in one fixed tree. Scalar, AVX2 and AVX-512 code follow that same
 * scheme, so the vector width does not change the order of additions; a change to one path has to
 * be made in the others.
 */
#include "transformer/llama_kernels.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

// The SIMD paths need fused multiply-add; without it (a portable build) the
// scalar path multiplies and adds in two roundings, still in the same order.
#if defined(__FMA__) && (defined(__AVX512F__) || defined(__AVX2__))
#define VELKOR_LLAMA_SIMD 1
#include <immintrin.h>
#endif

#include "common/worker_pool.h"

namespace velkor::llama {

namespace {

// Equals four AVX-512 or eight AVX2 registers of floats, so both vector loops consume one full set
// of lanes per step.
constexpr size_t kLanes = 64;

// The fixed reduction tree over the 64 lanes: eight groups of eight lanes summed
// pairwise, then the eight lanes halved three times.
float reduce_lanes(const float* lane) {
  float s[8];
  for (int j = 0; j < 8; ++j) {
    // Float addition is not associative, so the grouping is part of the result. For j = 0 this
    // tree takes lanes 0, 8, 16 and so on up to 56.
    float s01 = lane[j] + lane[8 + j];
    float s23 = lane[16 + j] + lane[24 + j];
    float s45 = lane[32 + j] + lane[40 + j];
    float s67 = lane[48 + j] + lane[56 + j];
    s[j] = (s01 + s23) + (s45 + s67);
  }
  float h0 = s[0] + s[4], h1 = s[1] + s[5], h2 = s[2] + s[6], h3 = s[3] + s[7];
  return (h0 + h2) + (h1 + h3);
}

inline float lane_madd(float w, float x, float acc) {
#if defined(__FMA__)
  return std::fma(w, x, acc);
#else
  return w * x + acc;
#endif
}

// One weight widened to f32 (exact for bf16).
inline float weight_at(const float* w, size_t i) { return w[i]; }
inline float weight_at(const uint16_t* w, size_t i) { return bf16_to_f32(w[i]); }

// Adds elements from index from onwards to the lanes and reduces them. The lane depends on the
// absolute index: with n = 70 a vector loop handles 0 to 63, and elements 64 to 69 land in lanes 0
// to 5, as in a scalar run from 0.
template <typename Load>
float dot_scalar_tail(float* lane, size_t from, size_t n, const float* x, Load load) {
  for (size_t i = from; i < n; ++i) lane[i % kLanes] = lane_madd(load(i), x[i], lane[i % kLanes]);
  return reduce_lanes(lane);
}

}  // namespace

namespace {

template <typename T>
float dot_scalar(const T* w, const float* x, size_t n) {
  float lane[kLanes] = {};
  return dot_scalar_tail(lane, 0, n, x, [w](size_t i) { return weight_at(w, i); });
}

}  // namespace

float dot_f32_scalar(const float* w, const float* x, size_t n) { return dot_scalar(w, x, n); }
float dot_bf16_scalar(const uint16_t* w, const float* x, size_t n) { return dot_scalar(w, x, n); }

#if defined(VELKOR_LLAMA_SIMD) && defined(__AVX512F__)

// A bf16 value is the upper half of an f32, so widening to 32 bits and shifting left by 16 is
// exact: 0x3F80 becomes 0x3F800000, which is 1.0.
static inline __m512 load_bf16x16(const uint16_t* p) {
  __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
}

template <typename T>
static float dot_simd(const T* w, const float* x, size_t n) {
  __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  // Rounds down to whole blocks of 64, so the loads stay inside both arrays; dot_scalar_tail takes
  // the rest.
  size_t full = n / kLanes * kLanes;
  for (size_t i = 0; i < full; i += kLanes) {
    if constexpr (std::is_same_v<T, uint16_t>) {
      a0 = _mm512_fmadd_ps(load_bf16x16(w + i), _mm512_loadu_ps(x + i), a0);
      a1 = _mm512_fmadd_ps(load_bf16x16(w + i + 16), _mm512_loadu_ps(x + i + 16), a1);
      a2 = _mm512_fmadd_ps(load_bf16x16(w + i + 32), _mm512_loadu_ps(x + i + 32), a2);
      a3 = _mm512_fmadd_ps(load_bf16x16(w + i + 48), _mm512_loadu_ps(x + i + 48), a3);
    } else {
      a0 = _mm512_fmadd_ps(_mm512_loadu_ps(w + i), _mm512_loadu_ps(x + i), a0);
      a1 = _mm512_fmadd_ps(_mm512_loadu_ps(w + i + 16), _mm512_loadu_ps(x + i + 16), a1);
      a2 = _mm512_fmadd_ps(_mm512_loadu_ps(w + i + 32), _mm512_loadu_ps(x + i + 32), a2);
      a3 = _mm512_fmadd_ps(_mm512_loadu_ps(w + i + 48), _mm512_loadu_ps(x + i + 48), a3);
    }
  }
  // The aligned stores need this alignment. Registers are stored in index order so that lane k
  // holds the sum for elements with i % 64 == k.
  alignas(64) float lane[kLanes];
  _mm512_store_ps(lane, a0);
  _mm512_store_ps(lane + 16, a1);
  _mm512_store_ps(lane + 32, a2);
  _mm512_store_ps(lane + 48, a3);
  return dot_scalar_tail(lane, full, n, x, [w](size_t i) { return weight_at(w, i); });
}

#elif defined(VELKOR_LLAMA_SIMD)

static inline __m256 load_bf16x8(const uint16_t* p) {
  __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}

// Same lanes as the scalar path, held as eight registers of eight: register k covers lanes 8k to
// 8k + 7.
template <typename T>
static float dot_simd(const T* w, const float* x, size_t n) {
  __m256 a[8];
  for (auto& v : a) v = _mm256_setzero_ps();
  size_t full = n / kLanes * kLanes;
  for (size_t i = 0; i < full; i += kLanes) {
    for (int k = 0; k < 8; ++k) {
      __m256 wv;
      if constexpr (std::is_same_v<T, uint16_t>)
        wv = load_bf16x8(w + i + 8 * k);
      else
        wv = _mm256_loadu_ps(w + i + 8 * k);
      a[k] = _mm256_fmadd_ps(wv, _mm256_loadu_ps(x + i + 8 * k), a[k]);
    }
  }
  alignas(32) float lane[kLanes];
  for (int k = 0; k < 8; ++k) _mm256_store_ps(lane + 8 * k, a[k]);
  return dot_scalar_tail(lane, full, n, x, [w](size_t i) { return weight_at(w, i); });
}

#endif

float dot_f32(const float* w, const float* x, size_t n) {
#if defined(VELKOR_LLAMA_SIMD)
  return dot_simd(w, x, n);
#else
  return dot_f32_scalar(w, x, n);
#endif
}

float dot_bf16(const uint16_t* w, const float* x, size_t n) {
#if defined(VELKOR_LLAMA_SIMD)
  return dot_simd(w, x, n);
#else
  return dot_bf16_scalar(w, x, n);
#endif
}

namespace {

// Rows [r0, r1) of one matrix for all tokens.
void matmul_block(const MatrixView& w, const float* x, size_t tokens, uint64_t r0, uint64_t r1,
                  uint64_t y_base, float* y, size_t ldy) {
  // Output for token t and row r goes to y[t * ldy + (r - y_base)], so blocks with separate row
  // ranges write separate elements as long as ldy is at least the row count.
  const size_t n = w.cols;
  if (tokens == 1) {
    for (uint64_t r = r0; r < r1; ++r) {
      y[r - y_base] = w.type == WeightType::BF16
                          ? dot_bf16(static_cast<const uint16_t*>(w.row(r)), x, n)
                          : dot_f32(static_cast<const float*>(w.row(r)), x, n);
    }
    return;
  }
  // Several tokens: widen each row once (exact), then run the f32 dot per token;
  // the order of every sum is the one-token order.
  thread_local std::vector<float> widened;
  for (uint64_t r = r0; r < r1; ++r) {
    const float* row;
    if (w.type == WeightType::BF16) {
      // The buffer is kept per thread, so workers do not share it and its capacity is reused from
      // row to row.
      widened.resize(n);
      const uint16_t* src = static_cast<const uint16_t*>(w.row(r));
      for (size_t i = 0; i < n; ++i) widened[i] = bf16_to_f32(src[i]);
      row = widened.data();
    } else {
      row = static_cast<const float*>(w.row(r));
    }
    for (size_t t = 0; t < tokens; ++t) y[t * ldy + (r - y_base)] = dot_f32(row, x + t * n, n);
  }
}

// Rows per chunk, shrinking as rows get longer or tokens more numerous: 2048 columns give 32 rows
// for one token and 8 for four. The floor of 4 also covers a quotient of zero.
size_t row_grain(uint64_t cols, size_t tokens) {
  // About 64 KiB of weights per chunk keeps the dispatch cost small.
  size_t g = size_t(65536 / std::max<uint64_t>(cols, 1) / std::max<size_t>(tokens, 1));
  return std::max<size_t>(g, 4);
}

}  // namespace

void matmul_rows(const MatrixView& w, const float* x, size_t tokens, uint64_t r0, uint64_t r1,
                 float* y, size_t ldy) {
  if (r1 <= r0 || tokens == 0) return;
  // Chunks count from 0, so r0 is added back for the matrix rows and passed as y_base, which puts
  // row r0 at y[0].
  worker_pool().parallel_for(r1 - r0, row_grain(w.cols, tokens), [&](size_t b, size_t e) {
    matmul_block(w, x, tokens, r0 + b, r0 + e, r0, y, ldy);
  });
}

// Lays the rows of several matrices end to end as one range, so small matrices share a single
// dispatch. All jobs read the same x, so their column counts must agree; the chunk size is taken
// from the first.
void matmul_many(const MatmulJob* jobs, size_t count, const float* x, size_t tokens) {
  uint64_t total = 0;
  uint64_t cols = count ? jobs[0].w->cols : 1;
  for (size_t j = 0; j < count; ++j) total += jobs[j].w->rows;
  if (total == 0 || tokens == 0) return;
  worker_pool().parallel_for(total, row_grain(cols, tokens), [&](size_t b, size_t e) {
    uint64_t base = 0;
    for (size_t j = 0; j < count && b < e; ++j) {
      uint64_t rows = jobs[j].w->rows;
      if (b < base + rows) {
        // Cuts the chunk to this matrix. With jobs of 10 and 6 rows, chunk 8 to 14 runs rows 8 to
        // 10 of the first, then b becomes 10 and rows 0 to 4 of the second follow.
        uint64_t lo = b - base, hi = std::min<uint64_t>(e - base, rows);
        matmul_block(*jobs[j].w, x, tokens, lo, hi, 0, jobs[j].y, rows);
        b = base + hi;
      }
      base += rows;
    }
  });
}

// Divides each row by the root of its mean square and scales it by gamma. The sum is complete
// before the row is written, so y may be the same buffer as x.
void rms_norm_rows(const float* x, const float* gamma, float eps, size_t rows, size_t n, float* y) {
  for (size_t r = 0; r < rows; ++r) {
    const float* xr = x + r * n;
    float* yr = y + r * n;
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) sum += xr[i] * xr[i];
    // eps is added inside the root, so a positive eps keeps an all-zero row from dividing by zero.
    float root = std::sqrt(sum / float(n) + eps);
    for (size_t i = 0; i < n; ++i) yr[i] = xr[i] / root * gamma[i];
  }
}

}  // namespace velkor::llama

/*
 * Computes dot products, RMS norm, gated activation and ring-buffer attention in a fixed order of
 * summation, so that the way work is split between rows, tokens and threads does not alter a sum.
 * Column i of a dot product goes to lane i % 64, and a fixed tree then adds the lanes; the
 * AVX-512, AVX2 and scalar kernels all follow this scheme. A public call picks a backend from its
 * tensors, the Backend default brings them to host memory, and the cpu function checks shapes and
 * runs the kernels, in parallel for row products and attention. Changing a lane count, a tree or a
 * loop order in one kernel changes its rounding and breaks its agreement with the others.
 */
#include "tensor/decode.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

// The SIMD paths need fused multiply-add; without it (a portable build) the
// scalar path multiplies and adds in two roundings, still in the same order.
#if defined(__FMA__) && (defined(__AVX512F__) || defined(__AVX2__))
#define VELKOR_DECODE_SIMD 1
#include <immintrin.h>
#endif
#if defined(__AVX512F__) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
// GCC 12's AVX-512 headers leave an unused operand undefined on purpose and then
// warn about it where they are inlined (fixed in GCC 13).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "common/worker_pool.h"
#include "tensor/backend.h"
#include "tensor/cpu_ops.h"
#include "tensor/simd.h"

namespace velkor::tensor {

namespace kernels {
namespace {

// This number is part of the result, not just a tuning value: another lane count groups the
// products differently and rounds differently. It is covered by four 16-float registers or eight
// 8-float ones.
constexpr size_t kLanes = 64;

// The fixed reduction tree over the 64 lanes: eight groups of eight lanes summed
// pairwise, then the eight lanes halved three times.
float reduce_lanes(const float* lane) {
  // s[j] gathers the eight lanes j, j + 8, ..., j + 56. The brackets matter, since float addition
  // is not associative and the register versions add the same pairs.
  float s[8];
  for (int j = 0; j < 8; ++j) {
    float s01 = lane[j] + lane[8 + j];
    float s23 = lane[16 + j] + lane[24 + j];
    float s45 = lane[32 + j] + lane[40 + j];
    float s67 = lane[48 + j] + lane[56 + j];
    s[j] = (s01 + s23) + (s45 + s67);
  }
  // Pairing s[j] with s[j + 4] is what adding the two 128-bit halves of a register does, which
  // lets reduce_eight reproduce this step exactly.
  float h0 = s[0] + s[4], h1 = s[1] + s[5], h2 = s[2] + s[6], h3 = s[3] + s[7];
  return (h0 + h2) + (h1 + h3);
}

using simd::madd;

#if defined(VELKOR_DECODE_SIMD)
// Weight rows are streamed once, each thread through its own contiguous share:
// asking for the bytes this far ahead keeps more reads in flight than the
// hardware prefetchers do (they stop at every 4 KiB page). The addresses past a
// share's end are only hints; prefetches never fault.
constexpr size_t kAheadBytes = 8192;
// Called once per 64 columns, so it steps over just the bytes those columns take: 256 bytes or
// four cache lines for f32 weights, 128 bytes or two lines for 16-bit ones.
template <typename T>
inline void fetch_ahead(const T* p, size_t elements) {
  const char* a = reinterpret_cast<const char*>(p) + kAheadBytes;
  for (size_t o = 0; o < elements * sizeof(T); o += 64) _mm_prefetch(a + o, _MM_HINT_T0);
}
#endif

// The weight formats share one interface so that each kernel is written once. `one` serves the
// scalar loop and the tail, load16 or load8 the register loop; both must widen to the same float,
// or a column's value would depend on where the tail starts.
struct F32W {
  using T = float;
  static float one(const T* w, size_t i) { return w[i]; }
#if defined(VELKOR_DECODE_SIMD) && defined(__AVX512F__)
  static __m512 load16(const T* p) { return _mm512_loadu_ps(p); }
#elif defined(VELKOR_DECODE_SIMD)
  static __m256 load8(const T* p) { return _mm256_loadu_ps(p); }
#endif
};
struct BF16W {
  using T = uint16_t;
  static float one(const T* w, size_t i) { return bf16_to_f32(w[i]); }
#if defined(VELKOR_DECODE_SIMD) && defined(__AVX512F__)
  static __m512 load16(const T* p) {
    __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    // A bf16 value is the upper half of an f32, so widening is a shift and is exact: 0x3F80
    // becomes 0x3F800000, which is 1.0.
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  }
#elif defined(VELKOR_DECODE_SIMD)
  static __m256 load8(const T* p) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
#endif
};
struct F16W {
  using T = uint16_t;
  static float one(const T* w, size_t i) { return f16_to_f32(w[i]); }
#if defined(VELKOR_DECODE_SIMD) && defined(__AVX512F__)
  static __m512 load16(const T* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
#elif defined(VELKOR_DECODE_SIMD)
  static __m256 load8(const T* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
#endif
};

// Finishes a dot product whose columns before `from` are already in the lanes, then reduces. The
// remainder goes on in the same lane pattern: with from = 64 and n = 70, columns 64 to 69 are
// added to lanes 0 to 5. The lanes are modified.
template <typename L>
float dot_tail(float* lane, size_t from, size_t n, const typename L::T* w, const float* x) {
  for (size_t i = from; i < n; ++i) lane[i % kLanes] = madd(L::one(w, i), x[i], lane[i % kLanes]);
  return reduce_lanes(lane);
}

// Runs the whole product as a tail that starts at column 0 on zeroed lanes, which spells out the
// summation order without intrinsics. For n = 0 it returns 0.
template <typename L>
float dot_scalar(const typename L::T* w, const float* x, size_t n) {
  float lane[kLanes] = {};
  return dot_tail<L>(lane, 0, n, w, x);
}

#if defined(VELKOR_DECODE_SIMD)
// reduce_lanes on registers: (h0 + h2) + (h1 + h3) of h = low half + high half of s.
inline float reduce_eight(__m256 s) {
  // h holds s[j] + s[j + 4] for j = 0 to 3. Next, movehl brings h2 and h3 down, so p starts with
  // h0 + h2 and h1 + h3, and the last line adds those two.
  const __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  const __m128 p = _mm_add_ps(h, _mm_movehl_ps(h, h));
  return _mm_cvtss_f32(_mm_add_ss(p, _mm_movehdup_ps(p)));
}
#endif

#if defined(VELKOR_DECODE_SIMD) && defined(__AVX512F__)

// reduce_lanes on lanes held as a[k][i] = lane 16k + i: each register's halves
// are the pairs (j, 8 + j) of its group of sixteen.
inline float reduce_lanes(const __m512* a) {
  // The upper half is extracted as four doubles because that instruction belongs to AVX-512F,
  // while the extract for eight floats needs AVX-512DQ. The casts change no bits.
  auto fold = [](__m512 v) {
    return _mm256_add_ps(_mm512_castps512_ps256(v), _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
  };
  // fold(a[0]) is s01, fold(a[1]) is s23, and so on, so the brackets repeat (s01 + s23) + (s45 +
  // s67).
  return reduce_eight(_mm256_add_ps(_mm256_add_ps(fold(a[0]), fold(a[1])), _mm256_add_ps(fold(a[2]), fold(a[3]))));
}

// R rows `cols` apart against B inputs in one pass: out[b * R + j] = dot(row j,
// input b). Each input is loaded once for all rows and each row once for all
// inputs; every lane still adds its products in column order.
template <typename L, int R, int B>
void dots_simd(const typename L::T* w, size_t cols, const float* const* x, float* out) {
  // acc[j][b][k] holds lanes 16k to 16k + 15 for row j and input b. Every row and input pair keeps
  // its own 64 lanes, so computing several together gives the same sums as computing them singly.
  __m512 acc[R][B][4];
  for (auto& row : acc)
    for (auto& in : row)
      for (auto& v : in) v = _mm512_setzero_ps();
  // Rounds down to whole groups of 64 columns: 100 columns give 64 here and leave 36 to dot_tail.
  // Below 64 columns the loop does not run and the tail starts from zeroed lanes.
  const size_t full = cols / kLanes * kLanes;
  for (size_t i = 0; i < full; i += kLanes) {
    for (int j = 0; j < R; ++j) fetch_ahead(w + j * cols + i, kLanes);
    for (int k = 0; k < 4; ++k) {
      __m512 xv[B];
      for (int b = 0; b < B; ++b) xv[b] = _mm512_loadu_ps(x[b] + i + 16 * k);
      for (int j = 0; j < R; ++j) {
        // The weight is widened once and then multiplied with every input, which is the saving
        // over a separate pass per input.
        const __m512 wv = L::load16(w + j * cols + i + 16 * k);
        for (int b = 0; b < B; ++b) acc[j][b][k] = _mm512_fmadd_ps(wv, xv[b], acc[j][b][k]);
      }
    }
  }
  for (int j = 0; j < R; ++j)
    for (int b = 0; b < B; ++b) {
      // Without a remainder the lanes can be reduced while still in registers; the tree is the
      // same as after a store, so the result does not depend on the branch.
      if (full == cols) {
        out[b * R + j] = reduce_lanes(acc[j][b]);
        continue;
      }
      // The alignment is required: _mm512_store_ps faults on an address that is not a multiple of
      // 64.
      alignas(64) float lane[kLanes];
      for (int k = 0; k < 4; ++k) _mm512_store_ps(lane + 16 * k, acc[j][b][k]);
      out[b * R + j] = dot_tail<L>(lane, full, cols, w + j * cols, x[b]);
    }
}

template <typename L>
float dot_simd(const typename L::T* w, const float* x, size_t n) {
  float out;
  // With a single row and a single input, &x and &out act as arrays of one element, and n as the
  // row distance has no effect.
  dots_simd<L, 1, 1>(w, n, &x, &out);
  return out;
}

template <typename L>
void dot2_simd(const typename L::T* w, const float* x0, const float* x1, size_t n, float* out) {
  const float* x[2] = {x0, x1};
  dots_simd<L, 1, 2>(w, n, x, out);
}

// Two rows at once: with 32 registers the sixteen sums of two rows and two
// inputs stay in registers (AVX2's sixteen cannot hold them).
#define VELKOR_DECODE_ROW_PAIRS 1
// Results come out grouped by input: row 0 · x0, row 1 · x0, then row 0 · x1, row 1 · x1. With a
// batch of 1 the second pointer is stored but never read, and two floats are written.
template <typename L>
void pair_simd(const typename L::T* w, size_t cols, const float* x0, const float* x1, size_t batch, float* out) {
  const float* x[2] = {x0, x1};
  if (batch == 2)
    dots_simd<L, 2, 2>(w, cols, x, out);
  else
    dots_simd<L, 2, 1>(w, cols, x, out);
}

#elif defined(VELKOR_DECODE_SIMD)

// The first step of reduce_lanes on lanes held as a[k][i] = lane 8k + i: the
// sums of lanes j and 8 + j, then of those pairs of groups.
inline __m256 sum_groups(const __m256* a) {
  // a[0] + a[1] is s01, a[2] + a[3] is s23, and so on; the result is the vector s, which
  // reduce_eight then finishes.
  return _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a[0], a[1]), _mm256_add_ps(a[2], a[3])),
                       _mm256_add_ps(_mm256_add_ps(a[4], a[5]), _mm256_add_ps(a[6], a[7])));
}

template <typename L>
float dot_simd(const typename L::T* w, const float* x, size_t n) {
  __m256 a[8];
  for (auto& v : a) v = _mm256_setzero_ps();
  // Columns past the last whole group of 64 are left to dot_tail, which continues from the stored
  // lanes.
  const size_t full = n / kLanes * kLanes;
  for (size_t i = 0; i < full; i += kLanes) {
    fetch_ahead(w + i, kLanes);
    for (int k = 0; k < 8; ++k) a[k] = _mm256_fmadd_ps(L::load8(w + i + 8 * k), _mm256_loadu_ps(x + i + 8 * k), a[k]);
  }
  if (full == n) return reduce_eight(sum_groups(a));
  alignas(32) float lane[kLanes];
  for (int k = 0; k < 8; ++k) _mm256_store_ps(lane + 8 * k, a[k]);
  return dot_tail<L>(lane, full, n, w, x);
}

template <typename L>
void dot2_simd(const typename L::T* w, const float* x0, const float* x1, size_t n, float* out) {
  // One pass over the row (two passes of 32 lanes re-read it). Sixteen
  // accumulators plus the widened weight are one register too many, so the
  // last one lives in L1; its round trip per 64 columns hides behind the stream.
  __m256 a[8], b[7];
  // The a registers accumulate for x0 and the b registers for x1. The missing eighth b, lanes 56
  // to 63 of x1, is kept in lb + 56.
  for (auto& v : a) v = _mm256_setzero_ps();
  for (auto& v : b) v = _mm256_setzero_ps();
  alignas(32) float la[kLanes], lb[kLanes];
  // The loop loads this slot before it first stores it, and for n < 64 dot_tail reads it directly,
  // so it has to start at zero.
  _mm256_store_ps(lb + 56, _mm256_setzero_ps());
  const size_t full = n / kLanes * kLanes;
  for (size_t i = 0; i < full; i += kLanes) {
    fetch_ahead(w + i, kLanes);
    for (int k = 0; k < 7; ++k) {
      __m256 wv = L::load8(w + i + 8 * k);
      a[k] = _mm256_fmadd_ps(wv, _mm256_loadu_ps(x0 + i + 8 * k), a[k]);
      b[k] = _mm256_fmadd_ps(wv, _mm256_loadu_ps(x1 + i + 8 * k), b[k]);
    }
    __m256 wv = L::load8(w + i + 56);
    a[7] = _mm256_fmadd_ps(wv, _mm256_loadu_ps(x0 + i + 56), a[7]);
    // Loads, updates and stores lanes 56 to 63 of x1; the arithmetic is the same as for the lanes
    // kept in registers.
    _mm256_store_ps(lb + 56, _mm256_fmadd_ps(wv, _mm256_loadu_ps(x1 + i + 56), _mm256_load_ps(lb + 56)));
  }
  if (full == n) {
    // Puts the spilled accumulator back as the eighth register, so that both inputs go through the
    // same reduction.
    const __m256 b8[8] = {b[0], b[1], b[2], b[3], b[4], b[5], b[6], _mm256_load_ps(lb + 56)};
    out[0] = reduce_eight(sum_groups(a));
    out[1] = reduce_eight(sum_groups(b8));
    return;
  }
  for (int k = 0; k < 8; ++k) _mm256_store_ps(la + 8 * k, a[k]);
  // Stops at seven because lanes 56 to 63 are already in lb; the seven stores fill in the rest
  // before dot_tail takes over.
  for (int k = 0; k < 7; ++k) _mm256_store_ps(lb + 8 * k, b[k]);
  out[0] = dot_tail<L>(la, full, n, w, x0);
  out[1] = dot_tail<L>(lb, full, n, w, x1);
}

#endif

template <typename L>
float dot_fast(const typename L::T* w, const float* x, size_t n) {
#if defined(VELKOR_DECODE_SIMD)
  return dot_simd<L>(w, x, n);
#else
  return dot_scalar<L>(w, x, n);
#endif
}

template <typename L>
void dot2_fast(const typename L::T* w, const float* x0, const float* x1, size_t n, float* out) {
#if defined(VELKOR_DECODE_SIMD)
  dot2_simd<L>(w, x0, x1, n, out);
#else
  out[0] = dot_scalar<L>(w, x0, n);
  out[1] = dot_scalar<L>(w, x1, n);
#endif
}

// Gives the products of two neighbouring rows with one or two inputs, grouped by input. The choice
// of path affects speed and not the order in which any one product is summed.
template <typename L>
void pair_fast(const typename L::T* w, size_t cols, const float* x0, const float* x1, size_t batch, float* out) {
#if defined(VELKOR_DECODE_ROW_PAIRS)
  // Both rows in one pass halve the reads of the inputs, which pays once they no
  // longer fit the first-level cache; below that one row after the other keeps a
  // single sequential stream, which the prefetchers serve best.
  constexpr size_t kPairInputs = 8192;  // input floats, all inputs together: 32 KiB
  // The limit counts all inputs: two inputs of 4096 columns make 8192 and still go row by row,
  // while 4097 columns take the joint pass.
  if (batch * cols > kPairInputs) {
    pair_simd<L>(w, cols, x0, x1, batch, out);
    return;
  }
#endif
  if (batch == 2) {
    dot2_fast<L>(w, x0, x1, cols, out);
    dot2_fast<L>(w + cols, x0, x1, cols, out + 2);
    // The two calls leave row 0 · x0, row 0 · x1, row 1 · x0, row 1 · x1. Swapping the middle pair
    // gives the order by input that pair_simd produces and rowdot_block reads.
    std::swap(out[1], out[2]);
  } else {
    out[0] = dot_fast<L>(w, x0, cols);
    out[1] = dot_fast<L>(w + cols, x0, cols);
  }
}

}  // namespace

float dot_f32(const float* w, const float* x, size_t n) { return dot_fast<F32W>(w, x, n); }
float dot_bf16(const uint16_t* w, const float* x, size_t n) { return dot_fast<BF16W>(w, x, n); }
float dot_f16(const uint16_t* w, const float* x, size_t n) { return dot_fast<F16W>(w, x, n); }
// The scalar forms stay callable in SIMD builds too, so the register kernels can be compared with
// the plain lane order.
float dot_f32_scalar(const float* w, const float* x, size_t n) { return dot_scalar<F32W>(w, x, n); }
float dot_bf16_scalar(const uint16_t* w, const float* x, size_t n) { return dot_scalar<BF16W>(w, x, n); }
float dot_f16_scalar(const uint16_t* w, const float* x, size_t n) { return dot_scalar<F16W>(w, x, n); }

// `w` is the start of the whole matrix, and the offset r · cols counts elements of the weight
// type, so the cast must come before the addition. Types other than BF16 and F16 are read as f32.
float row_dot(const void* w, DType t, size_t cols, size_t r, const float* x) {
  switch (t) {
    case DType::BF16: return dot_bf16(static_cast<const uint16_t*>(w) + r * cols, x, cols);
    case DType::F16: return dot_f16(static_cast<const uint16_t*>(w) + r * cols, x, cols);
    default: return dot_f32(static_cast<const float*>(w) + r * cols, x, cols);
  }
}

// out[0] belongs to x0 and out[1] to x1; the row is read once for both.
void row_dot2(const void* w, DType t, size_t cols, size_t r, const float* x0, const float* x1, float* out) {
  switch (t) {
    case DType::BF16: dot2_fast<BF16W>(static_cast<const uint16_t*>(w) + r * cols, x0, x1, cols, out); break;
    case DType::F16: dot2_fast<F16W>(static_cast<const uint16_t*>(w) + r * cols, x0, x1, cols, out); break;
    default: dot2_fast<F32W>(static_cast<const float*>(w) + r * cols, x0, x1, cols, out); break;
  }
}

// Reads rows r and r + 1, so the caller must make sure the second exists. `out` needs room for 2 ·
// batch floats, with row r of input k at out[2k] and row r + 1 at out[2k + 1].
void row_dot_pair(const void* w, DType t, size_t cols, size_t r, const float* x0, const float* x1, size_t batch,
                  float* out) {
  switch (t) {
    case DType::BF16: pair_fast<BF16W>(static_cast<const uint16_t*>(w) + r * cols, cols, x0, x1, batch, out); break;
    case DType::F16: pair_fast<F16W>(static_cast<const uint16_t*>(w) + r * cols, cols, x0, x1, batch, out); break;
    default: pair_fast<F32W>(static_cast<const float*>(w) + r * cols, cols, x0, x1, batch, out); break;
  }
}

namespace {

// Rows [r0, r1) for all tokens.
void rowdot_block(const void* w, DType t, size_t n, const float* x, size_t tokens, size_t r0, size_t r1,
                  size_t y_base, float* y, size_t ldy) {
  if (tokens <= 2) {
    // Rows two at a time, each read once for both tokens, widened in registers.
    float o[4];
    // Rows 3 to 7, for instance, run as the pairs (3, 4) and (5, 6), and row 7 is left for the
    // single-row case below.
    size_t r = r0;
    for (; r + 2 <= r1; r += 2) {
      // With one token, x + n points just past the input; it is passed on but not read, since
      // `tokens` is then 1.
      row_dot_pair(w, t, n, r, x, x + n, tokens, o);
      for (size_t k = 0; k < tokens; ++k) {
        // y starts at row y_base, the first row of the whole call and not of this chunk, hence the
        // subtraction. Tokens are ldy floats apart.
        y[k * ldy + (r - y_base)] = o[2 * k];
        y[k * ldy + (r + 1 - y_base)] = o[2 * k + 1];
      }
    }
    // An odd row count leaves one row; its sums follow the same lane order, so a row's result does
    // not depend on whether it was paired.
    if (r < r1) {
      if (tokens == 2) {
        row_dot2(w, t, n, r, x, x + n, o);
        y[r - y_base] = o[0];
        y[ldy + (r - y_base)] = o[1];
      } else {
        y[r - y_base] = row_dot(w, t, n, r, x);
      }
    }
    return;
  }
  // Several tokens: widen each row once (exact), then run the f32 dot per token;
  // the order of every sum is the one-token order.
  thread_local std::vector<float> widened;
  for (size_t r = r0; r < r1; ++r) {
    const float* row;
    if (t != DType::F32) {
      // The buffer belongs to the thread and keeps its capacity between calls, so after the first
      // row of a given width the resize allocates nothing.
      widened.resize(n);
      simd::widen(w, t, r * n, widened.data(), n);
      row = widened.data();
    } else {
      row = static_cast<const float*>(w) + r * n;
    }
    // Running the f32 kernel on the widened row gives the sums the 16-bit kernel would, because
    // the conversion loses nothing.
    for (size_t k = 0; k < tokens; ++k) y[k * ldy + (r - y_base)] = dot_f32(row, x + k * n, n);
  }
}

// Sets how many rows one task takes, fewer as rows get longer or tokens more numerous: 1024
// columns and one token give 64 rows, 4096 columns and two tokens give 8. Zero columns or tokens
// count as 1, which avoids a division by zero.
size_t row_grain(size_t cols, size_t tokens) {
  // About 64 KiB of weights per chunk keeps the dispatch cost small.
  size_t g = 65536 / std::max<size_t>(cols, 1) / std::max<size_t>(tokens, 1);
  // Very wide rows would round down to a few or none; the floor of 4 keeps the grain positive and
  // leaves room for row pairs.
  return std::max<size_t>(g, 4);
}

}  // namespace

// Splits the work by output row. Each element of y is computed by one task from start to finish,
// so tasks share no output element and the thread count does not affect the sums.
void rowdot_rows(const void* w, DType t, size_t cols, const float* x, size_t tokens, size_t r0, size_t r1, float* y,
                 size_t ldy) {
  if (r1 <= r0 || tokens == 0) return;
  worker_pool().parallel_for(r1 - r0, row_grain(cols, tokens), [&](size_t b, size_t e) {
    // b and e count from r0, so r0 is added for the weight rows. r0 itself is passed as y_base;
    // passing r0 + b would make every chunk write at the start of y.
    rowdot_block(w, t, cols, x, tokens, r0 + b, r0 + e, r0, y, ldy);
  });
}

// Attention of one query over positions first to last, counted from the oldest: scaled dot
// products, a softmax over them, then the weighted sum of the values into o. It needs first <=
// last, as the largest score and the sum come from at least one position.
void ring_attend(const float* qh, const float* kb, const float* vb, int64_t cap, int64_t d, int64_t head,
                 int64_t first, int64_t last, float divisor, float* o) {
  // Turns an age into a buffer slot. With cap = 8 and head = 6, positions 0, 1, 2 and 3 lie in
  // slots 6, 7, 0 and 1.
  auto slot = [&](int64_t j) { return (head + j) % cap; };
  thread_local std::vector<float> scores;
  scores.resize(size_t(last + 1 - first));
  float mx = -std::numeric_limits<float>::infinity();
  for (int64_t j = first; j <= last; ++j) {
    float sc = dot_f32(kb + slot(j) * d, qh, size_t(d)) / divisor;
    scores[size_t(j - first)] = sc;
    mx = std::max(mx, sc);
  }
  float sum = 0.0f;
  for (auto& e : scores) {
    // Subtracting the largest score keeps the exponentials from overflowing. For finite scores the
    // largest becomes exp(0) = 1, so the sum is at least 1 and the division below is well defined.
    e = std::exp(e - mx);
    sum += e;
  }
  std::fill(o, o + d, 0.0f);
  // Values are added from the oldest position to the newest, not in slot order, so the rounding
  // does not depend on where the ring starts.
  for (int64_t j = first; j <= last; ++j) {
    const float p = scores[size_t(j - first)] / sum;
    const float* vj = vb + slot(j) * d;
    for (int64_t e = 0; e < d; ++e) o[e] += p * vj[e];
  }
}

// Weighted sums of ring rows for several heads that share the same values. Weights for head r
// start at p + r · ldp and are indexed from `first`, not by slot; results for head r go to out + r
// · ldo.
void ring_weighted_sum_scalar(const float* p, size_t ldp, size_t heads, const float* v, int64_t cap, int64_t stride,
                              int64_t head, int64_t first, int64_t last, size_t width, float* out, size_t ldo) {
  // The fixed size sets the limits for callers: at most 4 heads and a width of at most 32.
  float acc[4][32] = {};
  int64_t s = (head + first) % cap;
  for (int64_t j = first; j <= last; ++j) {
    const float* vj = v + s * stride;
    for (size_t r = 0; r < heads; ++r) {
      const float pw = p[r * ldp + size_t(j - first)];
      for (size_t e = 0; e < width; ++e) acc[r][e] += pw * vj[e];
    }
    // s moves one slot at a time and starts below cap, so a comparison replaces the modulo for
    // every position.
    if (++s == cap) s = 0;
  }
  for (size_t r = 0; r < heads; ++r) std::copy_n(acc[r], width, out + r * ldo);
}

void ring_weighted_sum(const float* p, size_t ldp, size_t heads, const float* v, int64_t cap, int64_t stride,
                       int64_t head, int64_t first, int64_t last, size_t width, float* out, size_t ldo) {
#if defined(VELKOR_DECODE_SIMD) && defined(__AVX512F__)
  constexpr int64_t kRowsAhead = 8;
  // Two registers per head cover the slice; lanes past the width stay zero.
  const __mmask16 m0 = width >= 16 ? __mmask16(0xffff) : __mmask16((1u << width) - 1);
  // The two masks split the width at 16. A width of 20 gives all 16 lanes in m0 and the low 4 in
  // m1; a width of 10 gives the low 10 in m0 and none in m1. The shifts run just for counts below
  // 16, so they stay in range.
  const __mmask16 m1 = width >= 32 ? __mmask16(0xffff) : width > 16 ? __mmask16((1u << (width - 16)) - 1) : 0;
  __m512 acc[4][2];
  for (auto& a : acc) a[0] = a[1] = _mm512_setzero_ps();
  // The rows are a stride apart, a pattern the prefetchers pick up late: ask for
  // the rows a few positions ahead.
  int64_t s = (head + first) % cap, ahead = (head + first + kRowsAhead) % cap;
  for (int64_t j = first; j <= last; ++j) {
    const float* vj = v + s * stride;
    _mm_prefetch(reinterpret_cast<const char*>(v + ahead * stride), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(v + ahead * stride + 16), _MM_HINT_T0);
    // The look-ahead slot wraps on its own, since it reaches the end of the ring before s does.
    if (++ahead == cap) ahead = 0;
    // Masked-off lanes are not read from memory, so a narrow slice at the end of the buffer causes
    // no access past it, even through vj + 16.
    const __m512 v0 = _mm512_maskz_loadu_ps(m0, vj), v1 = _mm512_maskz_loadu_ps(m1, vj + 16);
    for (size_t r = 0; r < 4; ++r) {
      if (r >= heads) break;
      const __m512 pw = _mm512_set1_ps(p[r * ldp + size_t(j - first)]);
      // Product and sum are written as two operations, like the scalar loop, and not as the fused
      // form the dot products use.
      acc[r][0] = _mm512_add_ps(acc[r][0], _mm512_mul_ps(pw, v0));
      acc[r][1] = _mm512_add_ps(acc[r][1], _mm512_mul_ps(pw, v1));
    }
    if (++s == cap) s = 0;
  }
  for (size_t r = 0; r < heads; ++r) {
    // The masked store leaves the floats of `out` beyond the width as they were, so a neighbouring
    // slice is not overwritten.
    _mm512_mask_storeu_ps(out + r * ldo, m0, acc[r][0]);
    _mm512_mask_storeu_ps(out + r * ldo + 16, m1, acc[r][1]);
  }
#elif defined(VELKOR_DECODE_SIMD)
  // The register loop below handles exactly four groups of eight floats; any other width goes
  // through the scalar form, which adds in the same position order.
  if (width != 32) return ring_weighted_sum_scalar(p, ldp, heads, v, cap, stride, head, first, last, width, out, ldo);
  // Two heads at a time: eight sums and four value registers.
  for (size_t r0 = 0; r0 < heads; r0 += 2) {
    // An odd head count ends with a pass of one: three heads run as two and then one. Each pass
    // walks the ring again from the oldest position.
    const size_t nh = std::min<size_t>(2, heads - r0);
    __m256 acc[2][4];
    for (auto& a : acc)
      for (auto& x : a) x = _mm256_setzero_ps();
    int64_t s = (head + first) % cap;
    for (int64_t j = first; j <= last; ++j) {
      const float* vj = v + s * stride;
      __m256 vv[4];
      for (int k = 0; k < 4; ++k) vv[k] = _mm256_loadu_ps(vj + 8 * k);
      for (size_t r = 0; r < nh; ++r) {
        const __m256 pw = _mm256_set1_ps(p[(r0 + r) * ldp + size_t(j - first)]);
        for (int k = 0; k < 4; ++k) acc[r][k] = _mm256_add_ps(acc[r][k], _mm256_mul_ps(pw, vv[k]));
      }
      if (++s == cap) s = 0;
    }
    for (size_t r = 0; r < nh; ++r)
      for (int k = 0; k < 4; ++k) _mm256_storeu_ps(out + (r0 + r) * ldo + 8 * k, acc[r][k]);
  }
#else
  ring_weighted_sum_scalar(p, ldp, heads, v, cap, stride, head, first, last, width, out, ldo);
#endif
}

// Divides each row by sqrt(mean of squares + eps). With eps = 0 the row (3, 4) has mean 12.5 and
// root about 3.536, giving about (0.849, 1.131). The sum is complete before the row's first write.
void rms_norm_rows(const float* x, const float* gamma, float eps, size_t rows, size_t n, float* y) {
  for (size_t r = 0; r < rows; ++r) {
    const float* xr = x + r * n;
    float* yr = y + r * n;
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) sum += xr[i] * xr[i];
    float root = std::sqrt(sum / float(n) + eps);
    // A null gamma means no gain. The division comes before the multiplication; folding gamma /
    // root into one factor would round differently.
    if (gamma)
      for (size_t i = 0; i < n; ++i) yr[i] = xr[i] / root * gamma[i];
    else
      for (size_t i = 0; i < n; ++i) yr[i] = xr[i] / root;
  }
}

}  // namespace kernels

// ---- CPU operations ---------------------------------------------------------------------

namespace {

// Shared by rowdot, which needs valid shapes before it allocates, and by cpu::rowdot_into. An
// empty range r0 == r1 is accepted.
Status check_rowdot(const Tensor& x, const Tensor& w, int64_t r0, int64_t r1, const Tensor& bias) {
  if (!x.defined() || x.dtype() != DType::F32 || x.rank() < 1) return fail("rowdot: input must be f32 [..., in]");
  if (!w.defined() || !is_float(w.dtype()) || w.rank() != 2)
    return fail("rowdot: weight must be a float [out, in] matrix");
  if (w.dim(1) != x.dim(-1))
    return fail("rowdot: input width {} does not match weight {}", x.dim(-1), w.shape().to_string());
  if (r0 < 0 || r1 < r0 || r1 > w.dim(0)) return fail("rowdot: rows [{}, {}) out of range for {}", r0, r1, w.dim(0));
  // The bias is measured against all rows of the weight, not against r1 − r0, because it is
  // indexed by absolute row number.
  if (bias.defined() && (!is_float(bias.dtype()) || bias.numel() != w.dim(0)))
    return fail("rowdot: bias {} does not match {} outputs", bias.shape().to_string(), w.dim(0));
  return ok();
}

// Keeps the leading axes and replaces the last: x of [2, 5, 1024] with 100 rows gives [2, 5, 100].
Shape rows_shape(const Tensor& x, int64_t n) {
  Shape s = x.shape();
  s[-1] = n;
  return s;
}

}  // namespace

namespace cpu {

Status rowdot_into(const Tensor& x, const Tensor& w, int64_t r0, int64_t r1, const Tensor& bias, Tensor& out) {
  VELKOR_CHECK(check_rowdot(x, w, r0, r1, bias));
  if (!out.defined() || out.dtype() != DType::F32 || !out.writable() || out.shape() != rows_shape(x, r1 - r0))
    return fail("rowdot: output must be writable f32 {}", rows_shape(x, r1 - r0).to_string());
  const size_t k = size_t(x.dim(-1));
  const size_t tokens = k == 0 ? 0 : size_t(x.numel()) / k;
  float* y = out.mutable_data<float>();
  const size_t n = size_t(r1 - r0);
  kernels::rowdot_rows(w.raw(), w.dtype(), k, x.data<float>(), tokens, size_t(r0), size_t(r1), y, n);
  // The bias is added after each dot product is complete, so it takes no part in the lane sums.
  // Output r takes bias element r0 + r, which lets a slice of the rows match the same columns of a
  // full product.
  if (bias.defined()) {
    for (size_t t = 0; t < tokens; ++t)
      for (size_t r = 0; r < n; ++r) y[t * n + r] = y[t * n + r] + simd::load_any(bias.raw(), bias.dtype(), size_t(r0) + r);
  }
  return ok();
}

Result<Tensor> rms_norm_sequential(const Tensor& x, const Tensor& weight, float eps) {
  if (!x.defined() || x.dtype() != DType::F32 || x.rank() < 1) return fail("rms_norm: input must be f32");
  const int64_t n = x.dim(-1);
  if (weight.defined() && (!is_float(weight.dtype()) || weight.numel() != n))
    return fail("rms_norm: weight {} does not match width {}", weight.shape().to_string(), n);
  // The weight is widened to f32 once for all rows. Without a weight g stays empty, which is
  // turned into the null gamma of rms_norm_rows.
  std::vector<float> g;
  if (weight.defined()) {
    g.resize(size_t(n));
    simd::widen(weight.raw(), weight.dtype(), 0, g.data(), g.size());
  }
  VELKOR_TRY(out, Tensor::empty(DType::F32, x.shape()));
  const size_t rows = n == 0 ? 0 : size_t(x.numel() / n);
  kernels::rms_norm_rows(x.data<float>(), g.empty() ? nullptr : g.data(), eps, rows, size_t(n),
                         out.mutable_data<float>());
  return out;
}

Result<Tensor> swiglu(const Tensor& gate, const Tensor& up) {
  if (!gate.defined() || !up.defined() || gate.dtype() != DType::F32 || up.dtype() != DType::F32 ||
      gate.shape() != up.shape())
    return fail("swiglu: gate and up must be f32 of one shape");
  VELKOR_TRY(out, Tensor::empty(DType::F32, gate.shape()));
  const float* g = gate.data<float>();
  const float* u = up.data<float>();
  float* y = out.mutable_data<float>();
  // The middle factor is the sigmoid of the gate. For a strongly negative gate such as −100 the
  // exponential overflows to infinity and the factor becomes 0, so the product stays finite for
  // finite inputs.
  for (int64_t i = 0; i < gate.numel(); ++i) y[i] = g[i] * (1.0f / (1.0f + std::exp(-g[i]))) * u[i];
  return out;
}

Result<Tensor> ring_attention(const Tensor& q, const Tensor& k, const Tensor& v, const RingAttention& ring) {
  if (!q.defined() || q.dtype() != DType::F32 || q.rank() != 4) return fail("ring_attention: q must be f32 [b, s, hq, d]");
  if (!k.defined() || !v.defined() || k.dtype() != DType::F32 || k.rank() != 4 || v.shape() != k.shape())
    return fail("ring_attention: keys and values must be f32 [b, hkv, capacity, d] of one shape");
  const int64_t b = q.dim(0), s = q.dim(1), hq = q.dim(2), d = q.dim(3);
  const int64_t hkv = k.dim(1), cap = k.dim(2);
  // hkv is tested for zero before it is used as a divisor in hq % hkv.
  if (k.dim(0) != b || k.dim(3) != d || hkv == 0 || hq % hkv != 0)
    return fail("ring_attention: cache {} does not fit queries {}", k.shape().to_string(), q.shape().to_string());
  // The queries are the newest s of the stored positions, so at least s must be present; otherwise
  // `last` below could be negative. The lower bound of 1 lets head 0 pass for a cache of capacity
  // 0.
  if (ring.len < s || ring.len > cap || ring.head < 0 || ring.head >= std::max<int64_t>(cap, 1))
    return fail("ring_attention: {} positions from slot {} do not fit a cache of {} with {} queries", ring.len,
                ring.head, cap, s);
  VELKOR_TRY(out, Tensor::empty(DType::F32, q.shape()));
  const int64_t n_rep = hq / hkv;
  // A divisor that is not positive selects the usual square root of the head width.
  const float divisor = ring.divisor > 0.0f ? ring.divisor : std::sqrt(float(d));
  const float* qp = q.data<float>();
  const float* kp = k.data<float>();
  const float* vp = v.data<float>();
  float* op = out.mutable_data<float>();
  // One task per query vector, each writing its own d floats of the output, so the tasks need no
  // locking.
  worker_pool().run(size_t(b * s * hq), [&](size_t task) {
    // Undoes the index (bi · s + t) · hq + h. With hq = 4 and s = 3, task 17 is h = 1, t = 1, bi =
    // 1.
    const int64_t h = int64_t(task) % hq, t = (int64_t(task) / hq) % s, bi = int64_t(task) / (hq * s);
    const int64_t kvh = h / n_rep;
    const int64_t last = ring.len - s + t;  // the query's own position among the oldest-first slots
    // The window counts the query's own position. With len = 10, s = 3 and t = 0, last is 7, and a
    // window of 4 starts at 4, so positions 4 to 7 are seen. A window of 0 or less reaches back to
    // the oldest position.
    const int64_t first = ring.window > 0 ? std::max<int64_t>(0, last + 1 - ring.window) : 0;
    const float* qh = qp + ((bi * s + t) * hq + h) * d;
    const float* kb = kp + (bi * hkv + kvh) * cap * d;
    const float* vb = vp + (bi * hkv + kvh) * cap * d;
    kernels::ring_attend(qh, kb, vb, cap, d, ring.head, first, last, divisor, op + ((bi * s + t) * hq + h) * d);
  });
  return out;
}

}  // namespace cpu

// ---- Backend defaults and dispatch ----------------------------------------------------------

Status Backend::rowdot_into(const Tensor& x, const Tensor& w, int64_t r0, int64_t r1, const Tensor& bias, Tensor& out) {
  // `out` is given by the caller, so its host form is obtained first and handed to write_back
  // after the kernel has succeeded. The functions below return a new tensor and go through finish
  // instead.
  HostRun run(*this, __func__);
  Tensor ho = run.host(out);
  VELKOR_CHECK(run.status());
  VELKOR_CHECK(cpu::rowdot_into(run.host(x), run.host(w), r0, r1, run.host(bias), ho));
  return run.write_back(ho, out);
}
Result<Tensor> Backend::rms_norm_sequential(const Tensor& x, const Tensor& w, float eps) {
  HostRun run(*this, __func__);
  return run.finish(cpu::rms_norm_sequential(run.host(x), run.host(w), eps));
}
Result<Tensor> Backend::swiglu(const Tensor& g, const Tensor& u) {
  HostRun run(*this, __func__);
  return run.finish(cpu::swiglu(run.host(g), run.host(u)));
}
Result<Tensor> Backend::ring_attention(const Tensor& q, const Tensor& k, const Tensor& v, const RingAttention& r) {
  HostRun run(*this, __func__);
  return run.finish(cpu::ring_attention(run.host(q), run.host(k), run.host(v), r));
}


// `out` and `bias` take part in choosing the backend along with the inputs, as the operation
// touches them as well.
Status rowdot_into(const Tensor& x, const Tensor& w, int64_t r0, int64_t r1, const Tensor& bias, Tensor& out) {
  VELKOR_TRY(be, backend_of("rowdot", {&x, &w, &bias, &out}));
  return be->rowdot_into(x, w, r0, r1, bias, out);
}
// The checks come first because the output shape is built from r1 − r0 and the last axis of x. The
// result is allocated on x's device and then filled through the dispatching rowdot_into.
Result<Tensor> rowdot(const Tensor& x, const Tensor& w, int64_t r0, int64_t r1, const Tensor& bias) {
  VELKOR_CHECK(check_rowdot(x, w, r0, r1, bias));
  VELKOR_TRY(out, Tensor::empty(DType::F32, rows_shape(x, r1 - r0), x.device()));
  VELKOR_CHECK(rowdot_into(x, w, r0, r1, bias, out));
  return out;
}
Result<Tensor> rms_norm_sequential(const Tensor& x, const Tensor& w, float eps) {
  VELKOR_TRY(be, backend_of("rms_norm", {&x, &w}));
  return be->rms_norm_sequential(x, w, eps);
}
Result<Tensor> swiglu(const Tensor& g, const Tensor& u) {
  VELKOR_TRY(be, backend_of("swiglu", {&g, &u}));
  return be->swiglu(g, u);
}
Result<Tensor> ring_attention(const Tensor& q, const Tensor& k, const Tensor& v, const RingAttention& r) {
  VELKOR_TRY(be, backend_of("ring_attention", {&q, &k, &v}));
  return be->ring_attention(q, k, v, r);
}

}  // namespace velkor::tensor

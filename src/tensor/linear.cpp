#include "tensor/linear.h"
#include "tensor/cpu_ops.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include <cblas.h>

#include "common/worker_pool.h"
#include "tensor/simd.h"

namespace velkor::tensor {
namespace {

// OpenBLAS runs single-threaded inside pool tasks: the pool splits each product
// into fixed blocks, which keeps the result independent of the thread count and
// leaves exactly one set of busy threads (measured at 1.0-1.3 of OpenBLAS's own
// threading on the model shapes; see bench/tensor).
void init_blas_once() {
  // This OpenBLAS setting is process-wide, so other users of the library in the process also
  // become single-threaded once the first large product has run. The once_flag lets concurrent
  // callers of gemm_blocks race here without setting it twice.
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

constexpr int64_t kGemmBlockM = 128;
constexpr int64_t kGemmBlockN = 256;
constexpr int64_t kSmallRows = 8;     // up to this many rows: streaming SIMD kernels

// Weight access policy for the kernels: T is the stored element type, and load8/load1 return f32
// values. The kernels are written once against this interface and do their arithmetic in f32
// whatever the storage. load8 exists only in AVX2 builds, so calls to it must stay inside the same
// guard.
struct LoadF32 {
  using T = float;
#if defined(VELKOR_TENSOR_AVX2)
  static __m256 load8(const T* p) { return simd::load8_f32(p); }
#endif
  static float load1(const T* p) { return *p; }
};
struct LoadBF16 {
  using T = uint16_t;
#if defined(VELKOR_TENSOR_AVX2)
  static __m256 load8(const T* p) { return simd::load8_bf16(p); }
#endif
  static float load1(const T* p) { return bf16_to_f32(*p); }
};
// Shares uint16_t storage with LoadBF16, so the pointer type cannot tell the two formats apart;
// the policy chosen from the DType in linear_f32 is what selects the right decoding.
struct LoadF16 {
  using T = uint16_t;
#if defined(VELKOR_TENSOR_AVX2)
  static __m256 load8(const T* p) { return simd::load8_f16(p); }
#endif
  static float load1(const T* p) { return f16_to_f32(*p); }
};

// ---- [out, in] weights, few rows: one dot product per (row, output) ----------------

using simd::madd;

// The order of simd::hsum over eight lanes.
inline float hsum_lanes(const float* l) {
  return ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
}

// y[m][n - r0] for outputs [n0, n1): eight lanes over the input (lane i % 8, fused
// multiply-add), summed in simd::hsum's order, then the tail in input order. With
// `Simd` off the lanes are plain floats: the same bits.
template <typename L, int M, int NR, bool Simd>
void dot_rows(const float* x, int64_t k, const typename L::T* w, int64_t n0, int64_t n1,
              int64_t r0, float* y, int64_t ldy) {
  const int64_t k8 = k & ~int64_t(7);
  int64_t n = n0;
#if defined(VELKOR_TENSOR_AVX2)
  if constexpr (Simd) {
    for (; n + NR <= n1; n += NR) {
      __m256 acc[NR][M];
      for (int r = 0; r < NR; ++r)
        for (int m = 0; m < M; ++m) acc[r][m] = _mm256_setzero_ps();
      const typename L::T* wr[NR];
      for (int r = 0; r < NR; ++r) wr[r] = w + (n + r) * k;
      for (int64_t i = 0; i < k8; i += 8) {
        __m256 xv[M];
        for (int m = 0; m < M; ++m) xv[m] = _mm256_loadu_ps(x + m * k + i);
        for (int r = 0; r < NR; ++r) {
          __m256 wv = L::load8(wr[r] + i);
          for (int m = 0; m < M; ++m) acc[r][m] = _mm256_fmadd_ps(wv, xv[m], acc[r][m]);
        }
      }
      for (int r = 0; r < NR; ++r)
        for (int m = 0; m < M; ++m) {
          float s = simd::hsum(acc[r][m]);
          for (int64_t i = k8; i < k; ++i) s = madd(L::load1(wr[r] + i), x[m * k + i], s);
          y[m * ldy + (n + r - r0)] = s;
        }
    }
  }
#endif
  for (; n < n1; ++n) {
    const typename L::T* wr = w + n * k;
    for (int m = 0; m < M; ++m) {
      float lane[8] = {};
      for (int64_t i = 0; i < k8; i += 8)
        for (int j = 0; j < 8; ++j) lane[j] = madd(L::load1(wr + i + j), x[m * k + i + j], lane[j]);
      float s = hsum_lanes(lane);
      for (int64_t i = k8; i < k; ++i) s = madd(L::load1(wr + i), x[m * k + i], s);
      y[m * ldy + (n - r0)] = s;
    }
  }
}

template <typename L, int M, bool Simd>
void small_out_in(const float* x, int64_t k, const void* wv, int64_t r0, int64_t r1, float* y,
                  int64_t ldy) {
  const auto* w = static_cast<const typename L::T*>(wv);
  constexpr int NR = M <= 2 ? 4 : M <= 4 ? 2 : 1;
  // Any split gives the same bits: each output is one task's dot product, whatever
  // the chunk it falls in. A few chunks per thread balance the load without
  // making the threads fight over the task counter.
  int64_t rows = r1 - r0;
  int64_t want = int64_t(worker_pool().thread_count()) * 4;
  int64_t per = std::max<int64_t>(NR, (rows + want - 1) / want);
  per = (per + NR - 1) / NR * NR;
  int64_t chunks = (rows + per - 1) / per;
  worker_pool().run(size_t(chunks), [&](size_t c) {
    int64_t b = r0 + int64_t(c) * per;
    dot_rows<L, M, NR, Simd>(x, k, w, b, std::min(r1, b + per), r0, y, ldy);
  });
}

// ---- [in, out] weights, few rows: axpy over output columns --------------------------

// Tasks cover tiles of whole weight rows where the accumulators allow (M rows by
// up to kAccBytes of columns, kept in L2): each task then streams one contiguous
// run of input rows, which the hardware prefetcher follows best. Tiles hold about
// kTileBytes of weights (at least kMinTiles of them), few enough that the tile
// partial sums, added in input-row block order afterwards, cost little. Every
// size follows from the shape alone.
constexpr int64_t kPanel = 4;  // input rows summed in registers before touching the accumulators
constexpr int64_t kTileBytes = int64_t(768) << 10;
constexpr int64_t kMinTiles = 32;
constexpr int64_t kAccBytes = int64_t(64) << 10;
constexpr int64_t kPrefetchBytes = 2048;

// Columns per register strip: V vectors of 8 for each of the M rows.
template <int M>
constexpr int strip_vectors() { return M == 1 ? 8 : M == 2 ? 4 : M <= 4 ? 2 : 1; }

struct InOutPlan {
  int64_t cb, kb, cblocks, kblocks;
};

template <int M>
InOutPlan plan_in_out(int64_t k, int64_t n, int64_t elt) {
  constexpr int64_t S = 8 * strip_vectors<M>();
  const int64_t cb = std::min((n + S - 1) / S * S, std::max<int64_t>(S, kAccBytes / (4 * M) / S * S));
  const int64_t cblocks = (n + cb - 1) / cb;
  const int64_t tiles = std::max(kMinTiles, k * n * elt / kTileBytes);
  const int64_t splits = (tiles + cblocks - 1) / cblocks;
  const int64_t kb = std::max(kPanel, ((k + splits - 1) / splits + kPanel - 1) / kPanel * kPanel);
  return InOutPlan{cb, kb, cblocks, (k + kb - 1) / kb};
}

// out[m][c0 .. c1) = sum over input rows [i0, i1) of x[m][i] · w[i][c]: in panels of
// kPanel rows, each panel's products fused into one register sum, then added to
// the accumulator. With `Simd` off every column takes the scalar path in the
// same order (the reference the SIMD path is held to, bit for bit).
template <typename L, int M, bool Simd>
void axpy_tile(const float* x, int64_t k, const typename L::T* w, int64_t n_total, int64_t i0,
               int64_t i1, int64_t c0, int64_t c1, float* out, int64_t ldo) {
  const int64_t nb = c1 - c0;
  thread_local std::vector<float> accbuf;
  accbuf.assign(size_t(M * nb), 0.0f);
  float* acc[M];
  for (int m = 0; m < M; ++m) acc[m] = accbuf.data() + m * nb;
  int64_t nbs = 0;
  for (int64_t i = i0; i < i1; i += kPanel) {
    const int pr = int(std::min<int64_t>(kPanel, i1 - i));
#if defined(VELKOR_TENSOR_AVX2)
    if constexpr (Simd) {
      // Columns in strips of S: the panel's rows are read as kPanel sequential streams.
      constexpr int V = strip_vectors<M>();
      constexpr int64_t S = 8 * V;
      constexpr int64_t kStripBytes = S * int64_t(sizeof(typename L::T));
      constexpr int64_t kAhead = kPrefetchBytes / int64_t(sizeof(typename L::T));
      nbs = nb / S * S;
      for (int64_t c = 0; c < nbs; c += S) {
        __m256 r[M][V];
        for (int m = 0; m < M; ++m)
          for (int v = 0; v < V; ++v) r[m][v] = _mm256_setzero_ps();
        if constexpr (kStripBytes >= 64) {
          // kPanel interleaved row streams per thread are more than the hardware
          // prefetcher follows well: fetch kPrefetchBytes ahead in the tile's
          // reading order (into later panels' rows when a block is narrow).
          int64_t pc = c + kAhead, pi = i;
          while (pc >= nb) pc -= nb, pi += kPanel;
          for (int q = 0; q < kPanel && pi + q < i1; ++q) {
            const char* pp = reinterpret_cast<const char*>(w + (pi + q) * n_total + c0 + pc);
            for (int64_t o = 0; o < kStripBytes; o += 64) _mm_prefetch(pp + o, _MM_HINT_T0);
          }
        }
        for (int q = 0; q < pr; ++q) {
          const typename L::T* wr = w + (i + q) * n_total + c0 + c;
          __m256 xb[M];
          for (int m = 0; m < M; ++m) xb[m] = _mm256_broadcast_ss(x + m * k + i + q);
          for (int v = 0; v < V; ++v) {
            __m256 wv = L::load8(wr + 8 * v);
            for (int m = 0; m < M; ++m) r[m][v] = _mm256_fmadd_ps(xb[m], wv, r[m][v]);
          }
        }
        for (int m = 0; m < M; ++m)
          for (int v = 0; v < V; ++v)
            _mm256_storeu_ps(acc[m] + c + 8 * v, _mm256_add_ps(_mm256_loadu_ps(acc[m] + c + 8 * v), r[m][v]));
      }
    }
#endif
    for (int64_t c = nbs; c < nb; ++c)
      for (int m = 0; m < M; ++m) {
        float sum = 0.0f;
        for (int q = 0; q < pr; ++q) sum = madd(x[m * k + i + q], L::load1(w + (i + q) * n_total + c0 + c), sum);
        acc[m][c] += sum;
      }
  }
  for (int m = 0; m < M; ++m) std::copy(acc[m], acc[m] + nb, out + m * ldo);
}

template <typename L, int M, bool Simd>
void small_in_out(const float* x, int64_t k, const void* wv, int64_t n_total, int64_t r0,
                  int64_t r1, float* y, int64_t ldy) {
  const auto* w = static_cast<const typename L::T*>(wv);
  const int64_t n = r1 - r0;
  const InOutPlan p = plan_in_out<M>(k, n, int64_t(sizeof(typename L::T)));
  // The first input-row block writes y; block kb > 0 writes partial[kb - 1][m][n].
  thread_local std::vector<float> partial;
  std::vector<float>& part = partial;
  part.resize(size_t((p.kblocks - 1) * M * n));
  worker_pool().run(size_t(p.cblocks * p.kblocks), [&](size_t t) {
    const int64_t cb = int64_t(t) / p.kblocks, kb = int64_t(t) % p.kblocks;
    const int64_t c0 = cb * p.cb, c1 = std::min(n, c0 + p.cb);
    const int64_t i0 = kb * p.kb, i1 = std::min(k, i0 + p.kb);
    float* dst = kb == 0 ? y + c0 : part.data() + (kb - 1) * M * n + c0;
    axpy_tile<L, M, Simd>(x, k, w, n_total, i0, i1, r0 + c0, r0 + c1, dst, kb == 0 ? ldy : n);
  });
  if (p.kblocks == 1) return;
  worker_pool().parallel_for(size_t(n), 512, [&](size_t b, size_t e) {
    for (int m = 0; m < M; ++m) {
      float* yr = y + m * ldy;
      for (int64_t kb = 1; kb < p.kblocks; ++kb) {
        const float* pr = part.data() + ((kb - 1) * M + m) * n;
        for (size_t c = b; c < e; ++c) yr[c] += pr[c];
      }
    }
  });
}

template <typename L, int M, bool Simd>
void small_block(const float* x, int64_t k, const void* w, WeightLayout layout, int64_t n_total,
                 int64_t r0, int64_t r1, float* y, int64_t ldy) {
  if (layout == WeightLayout::OutIn)
    small_out_in<L, M, Simd>(x, k, w, r0, r1, y, ldy);
  else
    small_in_out<L, M, Simd>(x, k, w, n_total, r0, r1, y, ldy);
}

template <typename L, bool Simd>
void small_rows(const float* x, int64_t m, int64_t k, const void* w, WeightLayout layout,
                int64_t n_total, int64_t r0, int64_t r1, float* y, int64_t ldy) {
  using Block = void (*)(const float*, int64_t, const void*, WeightLayout, int64_t, int64_t, int64_t, float*,
                         int64_t);
  static constexpr Block blocks[kSmallRows] = {
      small_block<L, 1, Simd>, small_block<L, 2, Simd>, small_block<L, 3, Simd>, small_block<L, 4, Simd>,
      small_block<L, 5, Simd>, small_block<L, 6, Simd>, small_block<L, 7, Simd>, small_block<L, 8, Simd>};
  for (int64_t m0 = 0; m0 < m; m0 += kSmallRows) {
    int64_t mm = std::min<int64_t>(kSmallRows, m - m0);
    blocks[mm - 1](x + m0 * k, k, w, layout, n_total, r0, r1, y + m0 * ldy, ldy);
  }
}

template <bool Simd>
void small_rows_any(const float* x, int64_t m, int64_t k, const void* w, DType wtype, WeightLayout layout,
                    int64_t n_total, int64_t r0, int64_t r1, float* y, int64_t ldy) {
  switch (wtype) {
    case DType::F32: small_rows<LoadF32, Simd>(x, m, k, w, layout, n_total, r0, r1, y, ldy); break;
    case DType::BF16: small_rows<LoadBF16, Simd>(x, m, k, w, layout, n_total, r0, r1, y, ldy); break;
    case DType::F16: small_rows<LoadF16, Simd>(x, m, k, w, layout, n_total, r0, r1, y, ldy); break;
    default: break;
  }
}

// ---- large products: sgemm over fixed blocks -----------------------------------------

void gemm_blocks(const float* x, int64_t m, int64_t k, const void* w, DType wtype,
                 WeightLayout layout, int64_t n_total, int64_t r0, int64_t r1, float* y,
                 int64_t ldy) {
  init_blas_once();
  const bool wide = wtype == DType::F32;
  // 16-bit weights: each task widens its own [nb, k] block (bounded per-thread
  // scratch, no pass over a whole widened copy); the arithmetic is that of f32.
  const int64_t block_n = wide || k <= 4096 ? kGemmBlockN : kGemmBlockN / 2;
  const int64_t n = r1 - r0;
  const int64_t mblocks = (m + kGemmBlockM - 1) / kGemmBlockM;
  const int64_t nblocks = (n + block_n - 1) / block_n;
  worker_pool().run(size_t(mblocks * nblocks), [&](size_t t) {
    // Row blocks vary fastest. With m = 300 and n = 600 there are 3 by 3 tiles, and t = 5 gives ni
    // = 1, mi = 2: input rows 256 to 300 and outputs 256 to 512, counted from r0.
    int64_t ni = int64_t(t) / mblocks, mi = int64_t(t) % mblocks;
    int64_t m0 = mi * kGemmBlockM, mb = std::min(kGemmBlockM, m - m0);
    int64_t n0 = r0 + ni * block_n, nb = std::min(block_n, r1 - n0);
    const float* xa = x + m0 * k;
    float* yc = y + m0 * ldy + (n0 - r0);
    const float* wp;
    int64_t ldw;
    if (wide) {
      const float* wf = static_cast<const float*>(w);
      // Selecting outputs means skipping whole rows in [out, in] but columns in [in, out]. The
      // latter keeps n_total as the stride so that sgemm steps over the columns outside the block.
      wp = layout == WeightLayout::OutIn ? wf + n0 * k : wf + n0;
      ldw = layout == WeightLayout::OutIn ? k : n_total;
    } else {
      // Declared inside the task so that each worker widens into its own buffer. Tiles that share
      // outputs but differ in input rows each widen the same weights again.
      thread_local std::vector<float> block;
      block.resize(size_t(nb * k));
      const uint16_t* wh = static_cast<const uint16_t*>(w);
      if (layout == WeightLayout::OutIn) {
        simd::widen(wh, wtype, size_t(n0 * k), block.data(), size_t(nb * k));
        ldw = k;
      } else {
        // The wanted columns are not contiguous in [in, out], so they are gathered row by row into
        // a packed [k, nb] block, and the stride becomes nb instead of n_total.
        for (int64_t i = 0; i < k; ++i)
          simd::widen(wh, wtype, size_t(i * n_total + n0), block.data() + i * nb, size_t(nb));
        ldw = nb;
      }
      wp = block.data();
    }
    // [out, in] weights are passed as transposed, so both layouts compute the same product. The
    // beta of 0 makes sgemm overwrite yc, so its earlier contents do not matter.
    if (layout == WeightLayout::OutIn)
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(mb), int(nb), int(k), 1.0f, xa, int(k), wp,
                  int(ldw), 0.0f, yc, int(ldy));
    else
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(mb), int(nb), int(k), 1.0f, xa, int(k), wp,
                  int(ldw), 0.0f, yc, int(ldy));
  });
}

// Sizes of a checked product: m is the product of the leading dimensions of x, k the input width,
// and n the full output count of the weight, not the width of the selected range.
struct LinearDims {
  int64_t m, k, n;
};

// Shared validation for the linear entry points; the kernels index without checks and depend on
// it. An empty range with r0 == r1 is accepted. The bias must cover all n outputs even when a
// smaller range is requested, because callers index it from r0.
Result<LinearDims> check_linear(const Tensor& x, const Tensor& w, WeightLayout layout, int64_t r0,
                                int64_t r1, const Tensor& bias) {
  if (!x.defined() || !w.defined()) return fail("linear: undefined input or weight");
  if (x.dtype() != DType::F32) return fail("linear: input must be f32, not {}", dtype_name(x.dtype()));
  if (!is_float(w.dtype())) return fail("linear: weight must be f32, bf16 or f16, not {}", dtype_name(w.dtype()));
  if (w.rank() != 2) return fail("linear: weight must be 2-D, got {}", w.shape().to_string());
  if (x.rank() < 1) return fail("linear: input must have at least one dimension");
  int64_t k = x.dim(-1);
  int64_t wk = layout == WeightLayout::OutIn ? w.dim(1) : w.dim(0);
  int64_t n = layout == WeightLayout::OutIn ? w.dim(0) : w.dim(1);
  if (wk != k)
    return fail("linear: input {} does not match weight {} ({})", x.shape().to_string(),
                w.shape().to_string(), layout == WeightLayout::OutIn ? "[out, in]" : "[in, out]");
  if (r0 < 0 || r1 < r0 || r1 > n) return fail("linear: output rows [{}, {}) out of range for {} outputs", r0, r1, n);
  if (bias.defined()) {
    if (!is_float(bias.dtype()) || bias.rank() != 1 || bias.dim(0) != n)
      return fail("linear: bias {} does not match {} outputs", bias.shape().to_string(), n);
  }
  // Leading dimensions are flattened into rows: x of shape [2, 5, 64] gives m = 10, and a 1-D x
  // keeps m = 1.
  int64_t m = 1;
  for (int i = 0; i + 1 < x.rank(); ++i) m *= x.dim(i);
  return LinearDims{m, k, n};
}

Shape out_shape(const Tensor& x, int64_t cols) {
  Shape s = x.shape();
  s[-1] = cols;
  return s;
}

// True when nothing is left to compute: no rows, or an empty reduction (zeros written).
bool trivial_product(int64_t m, int64_t k, int64_t r0, int64_t r1, float* y, int64_t ldy) {
  if (m == 0 || r1 <= r0) return true;
  if (k != 0) return false;
  for (int64_t i = 0; i < m; ++i) std::fill(y + i * ldy, y + i * ldy + (r1 - r0), 0.0f);
  return true;
}

}  // namespace

namespace detail {
void linear_f32(const float* x, int64_t m, int64_t k, const void* w, DType wtype,
                WeightLayout layout, int64_t n_total, int64_t r0, int64_t r1, float* y,
                int64_t ldy) {
  if (trivial_product(m, k, r0, r1, y, ldy)) return;
  if (m <= kSmallRows) {
    small_rows_any<true>(x, m, k, w, wtype, layout, n_total, r0, r1, y, ldy);
    return;
  }
  gemm_blocks(x, m, k, w, wtype, layout, n_total, r0, r1, y, ldy);
}

void linear_small_scalar(const float* x, int64_t m, int64_t k, const void* w, DType wtype,
                         WeightLayout layout, int64_t n_total, int64_t r0, int64_t r1, float* y,
                         int64_t ldy) {
  if (trivial_product(m, k, r0, r1, y, ldy)) return;
  small_rows_any<false>(x, m, k, w, wtype, layout, n_total, r0, r1, y, ldy);
}
}  // namespace detail

namespace cpu {
// Validates everything, including that out is writable f32 of the exact result shape, before the
// first write. A failed call therefore leaves out untouched.
Status linear_into(const Tensor& x, const Tensor& w, WeightLayout layout, int64_t r0, int64_t r1,
                   const Tensor& bias, Tensor& out) {
  VELKOR_TRY(d, check_linear(x, w, layout, r0, r1, bias));
  if (out.dtype() != DType::F32 || !out.writable() || out.shape() != out_shape(x, r1 - r0))
    return fail("linear: output buffer {} {} does not fit {}", dtype_name(out.dtype()),
                out.shape().to_string(), out_shape(x, r1 - r0).to_string());
  float* y = out.mutable_data<float>();
  int64_t cols = r1 - r0;
  detail::linear_f32(x.data<float>(), d.m, d.k, w.raw(), w.dtype(), layout, d.n, r0, r1, y, cols);
  if (bias.defined()) {
    // Widens just the slice [r0, r1) of the bias once, then adds it to each row, so the bias may
    // have a different float type from the weight.
    std::vector<float> b{}; b.resize(size_t(cols));
    simd::widen(bias.raw(), bias.dtype(), size_t(r0), b.data(), size_t(cols));
    for (int64_t i = 0; i < d.m; ++i)
      for (int64_t j = 0; j < cols; ++j) y[i * cols + j] += b[size_t(j)];
  }
  return ok();
}
}  // namespace cpu

namespace cpu {
Result<Tensor> linear_rows(const Tensor& x, const Tensor& w, WeightLayout layout, int64_t r0,
                           int64_t r1, const Tensor& bias) {
  // Checked here as well as in linear_into because the output is allocated first, and its shape
  // makes sense only for a valid x and range.
  VELKOR_TRY(d, check_linear(x, w, layout, r0, r1, bias));
  (void)d;
  VELKOR_TRY(out, Tensor::empty(DType::F32, out_shape(x, r1 - r0)));
  VELKOR_CHECK(cpu::linear_into(x, w, layout, r0, r1, bias, out));
  return out;
}
}  // namespace cpu

namespace cpu {
Result<Tensor> linear(const Tensor& x, const Tensor& w, WeightLayout layout, const Tensor& bias) {
  // Guards the w.dim() calls below, which need a 2-D weight to find n; the remaining checks are
  // left to linear_rows.
  if (!w.defined() || w.rank() != 2) return fail("linear: weight must be 2-D");
  int64_t n = layout == WeightLayout::OutIn ? w.dim(0) : w.dim(1);
  return cpu::linear_rows(x, w, layout, 0, n, bias);
}
}  // namespace cpu

namespace cpu {
// One scalar sum per output in index order, with no blocks, SIMD or pool. The fast paths group
// their additions differently, so comparisons with this result need a rounding tolerance.
Result<Tensor> linear_reference(const Tensor& x, const Tensor& w, WeightLayout layout, int64_t r0,
                                int64_t r1, const Tensor& bias) {
  VELKOR_TRY(d, check_linear(x, w, layout, r0, r1, bias));
  VELKOR_TRY(out, Tensor::empty(DType::F32, out_shape(x, r1 - r0)));
  const float* xp = x.data<float>();
  float* y = out.mutable_data<float>();
  for (int64_t i = 0; i < d.m; ++i)
    for (int64_t n = r0; n < r1; ++n) {
      float s = 0.0f;
      for (int64_t j = 0; j < d.k; ++j) {
        size_t wi = size_t(layout == WeightLayout::OutIn ? n * d.k + j : j * d.n + n);
        s += xp[i * d.k + j] * simd::load_any(w.raw(), w.dtype(), wi);
      }
      if (bias.defined()) s += simd::load_any(bias.raw(), bias.dtype(), size_t(n));
      y[i * (r1 - r0) + (n - r0)] = s;
    }
  return out;
}
}  // namespace cpu

namespace cpu {
// Treats b as a weight matrix: a transposed b is read as [out, in], an untransposed one as [in,
// out], so no transposed copy is made. Batches run one after another, with the parallelism inside
// each product.
Result<Tensor> matmul(const Tensor& a, const Tensor& b, bool transpose_b) {
  if (!a.defined() || !b.defined()) return fail("matmul: undefined operand");
  if (a.dtype() != DType::F32 || !is_float(b.dtype())) return fail("matmul: operands must be float (a f32)");
  if (a.rank() < 2 || b.rank() < 2) return fail("matmul: operands need at least 2 dimensions");
  int64_t m = a.dim(-2), k = a.dim(-1);
  int64_t bk = transpose_b ? b.dim(-1) : b.dim(-2);
  int64_t n = transpose_b ? b.dim(-2) : b.dim(-1);
  if (bk != k)
    return fail("matmul: shapes {} and {} do not match{}", a.shape().to_string(), b.shape().to_string(),
                transpose_b ? " (b transposed)" : "");
  // broadcast batch dimensions
  int rank = std::max(a.rank(), b.rank());
  std::vector<int64_t> out_dims(static_cast<size_t>(rank), 0);
  std::vector<int64_t> ab(size_t(rank - 2), 1), bb(size_t(rank - 2), 1);
  for (int i = 0; i < rank - 2; ++i) {
    // Aligns batch dimensions from the right; a negative index means the operand lacks that
    // dimension, and it counts as size 1.
    int ia = i - (rank - a.rank()), ib = i - (rank - b.rank());
    int64_t da = ia >= 0 ? a.dim(ia) : 1, db = ib >= 0 ? b.dim(ib) : 1;
    if (da != db && da != 1 && db != 1)
      return fail("matmul: batch dimensions of {} and {} do not broadcast", a.shape().to_string(),
                  b.shape().to_string());
    ab[size_t(i)] = da;
    bb[size_t(i)] = db;
    out_dims[size_t(i)] = std::max(da, db);
  }
  out_dims[size_t(rank - 2)] = m;
  out_dims[size_t(rank - 1)] = n;
  VELKOR_TRY(shape, Shape::make(out_dims));
  VELKOR_TRY(out, Tensor::empty(DType::F32, shape));
  int64_t batches = 1;
  for (int i = 0; i < rank - 2; ++i) batches *= out_dims[size_t(i)];
  size_t bsize = dtype_size(b.dtype());
  for (int64_t bi = 0; bi < batches; ++bi) {
    // batch index -> offsets in a and b
    int64_t rem = bi, oa = 0, ob = 0, sa = 1, sb = 1;
    // Peels the batch number into indices, last dimension first, and holds the index at 0 where an
    // operand has size 1. For a batches [2, 1] and b batches [3], the output is [2, 3]; bi = 4 has
    // indices (1, 1), giving oa = 1 and ob = 1. Offsets count whole matrices.
    for (int i = rank - 3; i >= 0; --i) {
      int64_t idx = rem % out_dims[size_t(i)];
      rem /= out_dims[size_t(i)];
      oa += (ab[size_t(i)] == 1 ? 0 : idx) * sa;
      ob += (bb[size_t(i)] == 1 ? 0 : idx) * sb;
      sa *= ab[size_t(i)];
      sb *= bb[size_t(i)];
    }
    const float* ap = a.data<float>() + oa * m * k;
    // The offset is scaled in bytes because the element size of b depends on its type.
    const void* bp = static_cast<const char*>(b.raw()) + size_t(ob * k * n) * bsize;
    detail::linear_f32(ap, m, k, bp, b.dtype(), transpose_b ? WeightLayout::OutIn : WeightLayout::InOut, n,
                       0, n, out.mutable_data<float>() + bi * m * n, n);
  }
  return out;
}
}  // namespace cpu

}  // namespace velkor::tensor

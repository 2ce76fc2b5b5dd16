/*
 * Multiplies f32 inputs by 2-D weights stored as f32, bf16 or f16, in either weight layout, for a
 * chosen range of outputs. The public functions check shapes and types, then hand raw pointers to
 * detail::linear_f32, which does no checking of its own. That function sends up to kSmallRows
 * input rows to SIMD kernels specialised by row count and weight type, and larger inputs to
 * blocked sgemm calls; both spread their work over the shared worker pool. Bias is added
 * afterwards by linear_into, while matmul calls the same core once per batch. linear_reference
 * computes the same product with plain loops.
 */
#include "tensor/linear.h"
#include "tensor/cpu_ops.h"

#include <algorithm>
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

template <typename L, int M, int NR>
void dot_rows(const float* x, int64_t k, const typename L::T* w, int64_t n0, int64_t n1,
              int64_t r0, float* y, int64_t ldy) {
  int64_t n = n0;
#if defined(VELKOR_TENSOR_AVX2)
  // k rounded down to a multiple of 8: k = 21 gives k8 = 16, leaving 5 elements for the scalar
  // tail. Without the tail those last inputs would be dropped, and loading 8 at a time would read
  // past the row.
  int64_t k8 = k & ~int64_t(7);
  for (; n + NR <= n1; n += NR) {
    // One accumulator per (weight row, input row) pair. With the NR chosen in small_out_in, NR * M
    // is at most 8, which leaves vector registers for the loaded x and weight values.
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
        for (int64_t i = k8; i < k; ++i) s += x[m * k + i] * L::load1(wr[r] + i);
        y[m * ldy + (n + r - r0)] = s;
      }
  }
  // Weight rows left over when the range is not a multiple of NR. The order of sums must match the
  // loop above (vector lanes, then hsum, then tail), because which rows land here depends on the
  // range and the result should not.
  for (; n < n1; ++n) {
    const typename L::T* wr = w + n * k;
    for (int m = 0; m < M; ++m) {
      __m256 acc = _mm256_setzero_ps();
      for (int64_t i = 0; i < k8; i += 8)
        acc = _mm256_fmadd_ps(L::load8(wr + i), _mm256_loadu_ps(x + m * k + i), acc);
      float s = simd::hsum(acc);
      for (int64_t i = k8; i < k; ++i) s += x[m * k + i] * L::load1(wr + i);
      y[m * ldy + (n - r0)] = s;
    }
  }
#else
  for (; n < n1; ++n)
    for (int m = 0; m < M; ++m) {
      float s = 0.0f;
      for (int64_t i = 0; i < k; ++i) s += x[m * k + i] * L::load1(w + n * k + i);
      y[m * ldy + (n - r0)] = s;
    }
#endif
}

template <typename L, int M>
void small_out_in(const float* x, int64_t k, const void* wv, int64_t r0, int64_t r1, float* y,
                  int64_t ldy) {
  const auto* w = static_cast<const typename L::T*>(wv);
  constexpr int NR = M <= 2 ? 4 : M <= 4 ? 2 : 1;
  // Any split gives the same bits: each output is one task's dot product, whatever
  // the chunk it falls in. A few chunks per thread balance the load without
  // making the threads fight over the task counter.
  int64_t rows = r1 - r0;
  // Aims at four chunks per thread. With 1000 outputs, M = 1 and 6 threads, want is 24 and per
  // starts at 42; rounding up to a multiple of NR = 4 makes it 44, which gives 23 chunks, the last
  // with 32 rows. The rounding leaves the slower single-row loop to the last chunk alone.
  int64_t want = int64_t(worker_pool().thread_count()) * 4;
  int64_t per = std::max<int64_t>(NR, (rows + want - 1) / want);
  per = (per + NR - 1) / NR * NR;
  int64_t chunks = (rows + per - 1) / per;
  worker_pool().run(size_t(chunks), [&](size_t c) {
    int64_t b = r0 + int64_t(c) * per;
    dot_rows<L, M, NR>(x, k, w, b, std::min(r1, b + per), r0, y, ldy);
  });
}

// ---- [in, out] weights, few rows: axpy over output columns --------------------------

// Tasks cover (column block, input-row block) tiles: column blocks wide enough for
// long contiguous reads, input rows split so that every thread has work even for
// narrow outputs. Tile partial sums are added in block order afterwards; both
// block sizes follow from the shape alone.
constexpr int64_t kInRowBlock = 256;
// Prefetch distance in bytes, not elements, so 16-bit weights are fetched twice as many columns
// ahead as f32.
constexpr int64_t kPrefetchBytes = 2048;

// Column block width per row count. It also sizes the stack buffer in axpy_tile, which peaks at 16
// KiB for M = 2 (2 * 2048 floats). Each width is a multiple of the strip size S used there, so a
// full block has no scalar tail.
template <int M>
constexpr int64_t column_block() { return M <= 2 ? 2048 : M <= 4 ? 512 : 256; }

// Computes the contribution of input rows [i0, i1) to output columns [c0, c1) for M rows of x.
// Sums build up in a local buffer and are copied out once at the end, overwriting out; a caller
// with several input blocks must therefore give each its own destination and add them itself.
template <typename L, int M>
void axpy_tile(const float* x, int64_t k, const typename L::T* w, int64_t n_total, int64_t i0,
               int64_t i1, int64_t c0, int64_t c1, float* out, int64_t ldo) {
  constexpr int64_t CB = column_block<M>();
  constexpr int kPanel = 4;  // input rows summed in registers before touching the accumulators
  // The alignment is required by the aligned loads and stores below. It holds for every row m
  // because CB floats are a multiple of 64 bytes, and c + 8 * v advances in steps of 32 bytes.
  alignas(64) float acc[M][CB];
  int64_t nb = c1 - c0;
  for (int m = 0; m < M; ++m) std::fill(acc[m], acc[m] + nb, 0.0f);
  // Stays 0 without AVX2, so the scalar loop below then covers the whole block instead of just the
  // tail.
  int64_t nbs = 0;
  for (int64_t i = i0; i < i1; i += kPanel) {
    const int pr = int(std::min<int64_t>(kPanel, i1 - i));
#if defined(VELKOR_TENSOR_AVX2)
    // Columns in strips of S: the panel's rows are read as kPanel sequential streams.
    constexpr int V = M == 1 ? 8 : M == 2 ? 4 : M <= 4 ? 2 : 1;
    // V shrinks as M grows so that the M * V running sums number at most 8. M = 1 works on 64
    // columns at a time, M = 4 on 16, and M = 8 on 8.
    constexpr int64_t S = 8 * V;
    constexpr int64_t kStripBytes = S * int64_t(sizeof(typename L::T));
    nbs = nb / S * S;
    for (int64_t c = 0; c < nbs; c += S) {
      __m256 r[M][V];
      for (int m = 0; m < M; ++m)
        for (int v = 0; v < V; ++v) r[m][v] = _mm256_setzero_ps();
      // Strips shorter than a 64-byte cache line are not prefetched, since neighbouring strips
      // would request the same line again. This leaves prefetching on for f32 up to M = 4 and for
      // 16-bit weights up to M = 2.
      if constexpr (kStripBytes >= 64) {
        // Each row's run is short (one column block), so the hardware prefetcher
        // keeps restarting: fetch kPrefetchBytes ahead, into the next panel's rows
        // near the end of the block.
        int64_t pc = c + kPrefetchBytes / int64_t(sizeof(typename L::T)), pi = i;
        // Wraps to the start of the block in the next panel. For f32 with nb = 2048, c = 1600
        // looks 512 columns ahead to 2112, which becomes column 64 of rows i + 4 onwards. The loop
        // condition skips the fetch if that panel is past i1, or if a narrow block still leaves pc
        // beyond nb.
        if (pc >= nb) pc -= nb, pi += kPanel;
        for (int q = 0; q < kPanel && pi + q < i1 && pc < nb; ++q) {
          const char* pp = reinterpret_cast<const char*>(w + (pi + q) * n_total + c0 + pc);
          for (int64_t o = 0; o < kStripBytes; o += 64) _mm_prefetch(pp + o, _MM_HINT_T0);
        }
      }
      // pr is below kPanel in the last panel when the number of input rows is not a multiple of 4,
      // so no weight row past i1 is read.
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
          _mm256_store_ps(acc[m] + c + 8 * v, _mm256_add_ps(_mm256_load_ps(acc[m] + c + 8 * v), r[m][v]));
    }
#endif
    // Sums the panel from zero before adding it to the accumulator, the same grouping as the
    // vector strips.
    for (int64_t c = nbs; c < nb; ++c)
      for (int m = 0; m < M; ++m) {
        float sum = 0.0f;
        for (int q = 0; q < pr; ++q) sum += x[m * k + i + q] * L::load1(w + (i + q) * n_total + c0 + c);
        acc[m][c] += sum;
      }
  }
  for (int m = 0; m < M; ++m) std::copy(acc[m], acc[m] + nb, out + m * ldo);
}

// Splits outputs into column blocks and inputs into blocks of kInRowBlock, runs axpy_tile on each
// tile, then reduces. With k = 600, n = 3000 and M = 1 there are 3 input blocks and 2 column
// blocks; task 4 gets cb = 1, kb = 1, that is columns 2048 to 3000 and input rows 256 to 512.
template <typename L, int M>
void small_in_out(const float* x, int64_t k, const void* wv, int64_t n_total, int64_t r0,
                  int64_t r1, float* y, int64_t ldy) {
  const auto* w = static_cast<const typename L::T*>(wv);
  constexpr int64_t CB = column_block<M>();
  const int64_t n = r1 - r0;
  const int64_t cblocks = (n + CB - 1) / CB;
  const int64_t kblocks = (k + kInRowBlock - 1) / kInRowBlock;
  // With k up to 256 there is a single input block and nothing to reduce, so tiles write straight
  // into y.
  if (kblocks == 1) {
    worker_pool().run(size_t(cblocks), [&](size_t b) {
      int64_t c0 = r0 + int64_t(b) * CB;
      axpy_tile<L, M>(x, k, w, n_total, 0, k, c0, std::min(r1, c0 + CB), y + (c0 - r0), ldy);
    });
    return;
  }
  // partial[kb][m][n]
  thread_local std::vector<float> partial;
  // The reference is essential. A thread_local name used inside the lambda would mean the worker's
  // own vector, whereas capturing this reference makes the tasks share the calling thread's
  // buffer. The buffer keeps its capacity between calls.
  std::vector<float>& part = partial;
  part.resize(size_t(kblocks * M * n));
  worker_pool().run(size_t(cblocks * kblocks), [&](size_t t) {
    int64_t cb = int64_t(t) / kblocks, kb = int64_t(t) % kblocks;
    int64_t c0 = r0 + cb * CB;
    int64_t i0 = kb * kInRowBlock;
    axpy_tile<L, M>(x, k, w, n_total, i0, std::min(k, i0 + kInRowBlock), c0, std::min(r1, c0 + CB),
                    part.data() + kb * M * n + (c0 - r0), n);
  });
  // Must start after the tile pass has finished, since it reads every input block's partial sums.
  // It is split by column block, so tasks write disjoint parts of y; block 0 is copied, which
  // means y needs no clearing, and the rest are added in ascending order because float addition
  // depends on order.
  worker_pool().run(size_t(cblocks), [&](size_t b) {
    int64_t c0 = int64_t(b) * CB, c1 = std::min(n, c0 + CB);
    for (int m = 0; m < M; ++m) {
      float* yr = y + m * ldy;
      std::copy(part.data() + m * n + c0, part.data() + m * n + c1, yr + c0);
      for (int64_t kb = 1; kb < kblocks; ++kb) {
        const float* pr = part.data() + (kb * M + m) * n;
        for (int64_t c = c0; c < c1; ++c) yr[c] += pr[c];
      }
    }
  });
}

// Turns the run-time row count into the template argument M. mm lies between 1 and kSmallRows, so
// the default cases stand for 8; raising kSmallRows would need more cases here.
template <typename L>
void small_rows(const float* x, int64_t m, int64_t k, const void* w, WeightLayout layout,
                int64_t n_total, int64_t r0, int64_t r1, float* y, int64_t ldy) {
  for (int64_t m0 = 0; m0 < m; m0 += kSmallRows) {
    int64_t mm = std::min<int64_t>(kSmallRows, m - m0);
    const float* xs = x + m0 * k;
    float* ys = y + m0 * ldy;
    if (layout == WeightLayout::OutIn) {
      switch (mm) {
        case 1: small_out_in<L, 1>(xs, k, w, r0, r1, ys, ldy); break;
        case 2: small_out_in<L, 2>(xs, k, w, r0, r1, ys, ldy); break;
        case 3: small_out_in<L, 3>(xs, k, w, r0, r1, ys, ldy); break;
        case 4: small_out_in<L, 4>(xs, k, w, r0, r1, ys, ldy); break;
        case 5: small_out_in<L, 5>(xs, k, w, r0, r1, ys, ldy); break;
        case 6: small_out_in<L, 6>(xs, k, w, r0, r1, ys, ldy); break;
        case 7: small_out_in<L, 7>(xs, k, w, r0, r1, ys, ldy); break;
        default: small_out_in<L, 8>(xs, k, w, r0, r1, ys, ldy); break;
      }
    } else {
      switch (mm) {
        case 1: small_in_out<L, 1>(xs, k, w, n_total, r0, r1, ys, ldy); break;
        case 2: small_in_out<L, 2>(xs, k, w, n_total, r0, r1, ys, ldy); break;
        case 3: small_in_out<L, 3>(xs, k, w, n_total, r0, r1, ys, ldy); break;
        case 4: small_in_out<L, 4>(xs, k, w, n_total, r0, r1, ys, ldy); break;
        case 5: small_in_out<L, 5>(xs, k, w, n_total, r0, r1, ys, ldy); break;
        case 6: small_in_out<L, 6>(xs, k, w, n_total, r0, r1, ys, ldy); break;
        case 7: small_in_out<L, 7>(xs, k, w, n_total, r0, r1, ys, ldy); break;
        default: small_in_out<L, 8>(xs, k, w, n_total, r0, r1, ys, ldy); break;
      }
    }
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

}  // namespace

namespace detail {
// Raw entry point shared by linear_into and matmul. The caller guarantees valid pointers, a range
// within n_total and a supported weight type. y receives m rows of r1 - r0 values, ldy apart, and
// is overwritten.
void linear_f32(const float* x, int64_t m, int64_t k, const void* w, DType wtype,
                WeightLayout layout, int64_t n_total, int64_t r0, int64_t r1, float* y,
                int64_t ldy) {
  if (m == 0 || r1 <= r0) return;
  // An empty sum is zero, and it must be written explicitly because callers expect y to be filled;
  // returning early would leave old values in it.
  if (k == 0) {
    for (int64_t i = 0; i < m; ++i) std::fill(y + i * ldy, y + i * ldy + (r1 - r0), 0.0f);
    return;
  }
  if (m <= kSmallRows) {
    switch (wtype) {
      case DType::F32: small_rows<LoadF32>(x, m, k, w, layout, n_total, r0, r1, y, ldy); break;
      case DType::BF16: small_rows<LoadBF16>(x, m, k, w, layout, n_total, r0, r1, y, ldy); break;
      case DType::F16: small_rows<LoadF16>(x, m, k, w, layout, n_total, r0, r1, y, ldy); break;
      default: break;
    }
    return;
  }
  gemm_blocks(x, m, k, w, wtype, layout, n_total, r0, r1, y, ldy);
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

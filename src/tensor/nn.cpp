/*
 * Runs the CPU versions of embedding lookup, normalisation, softmax, rotary position encoding and
 * attention on f32 data. The public functions check their inputs first, on the calling thread, so
 * the loops handed to the worker pool can index without checks; tasks write disjoint parts of the
 * result and need no locks. Softmax and attention share one scheme: take the largest score,
 * exponentiate the differences from it, then divide by their sum, with minus infinity marking a
 * hidden entry. Attention turns its shapes and options into a plan, then either splits a long key
 * cache into blocks or splits the queries into blocks for OpenBLAS. A plain scalar attention built
 * on the same plan serves as the yardstick for both routes.
 */
#include "tensor/nn.h"
#include "tensor/cpu_ops.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <mutex>

#include <cblas.h>

#include "common/worker_pool.h"
#include "tensor/simd.h"

namespace velkor::tensor {
namespace {

// Marks a score that must not count. It is also the starting value of every maximum here, so a
// maximum still equal to it means the row has nothing to weigh, and callers handle that case
// before subtracting it.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Inside pool tasks OpenBLAS runs on the calling thread only.
void blas_single_thread() {
  // The thread count is a process-wide OpenBLAS setting, so one call is enough; call_once also
  // makes concurrent first callers wait until it has taken effect.
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

// The rank check is what lets callers ask for x.dim(-1) straight afterwards.
Status need_f32(const Tensor& x, const char* op) {
  if (!x.defined()) return fail("{}: undefined input", op);
  if (x.dtype() != DType::F32) return fail("{}: input must be f32, not {}", op, dtype_name(x.dtype()));
  if (x.rank() < 1) return fail("{}: input needs at least one dimension", op);
  return ok();
}

// An undefined parameter passes, since weight and bias are optional. A defined one must be a float
// vector with exactly one entry per feature; a [1, width] tensor is refused although its element
// count fits.
Status need_param(const Tensor& p, int64_t width, const char* op, const char* what) {
  if (!p.defined()) return ok();
  if (!is_float(p.dtype()) || p.numel() != width || p.rank() != 1)
    return fail("{}: {} {} does not match width {}", op, what, p.shape().to_string(), width);
  return ok();
}

// Converts to f32 once, before the pool starts, so the tasks share one read-only copy. An absent
// parameter becomes an empty vector, which the row loops take as "skip this step".
std::vector<float> widen_param(const Tensor& p) {
  std::vector<float> out;
  if (!p.defined()) return out;
  out.resize(size_t(p.numel()));
  simd::widen(p.raw(), p.dtype(), 0, out.data(), out.size());
  return out;
}

// Rows of `width` elements, grain chosen so that a task holds ~64k elements.
size_t row_grain(int64_t width) { return size_t(std::max<int64_t>(1, (1 << 16) / std::max<int64_t>(width, 1))); }

// Sums into two 8-lane accumulators, then one, then element by element: n = 27 takes one step of
// 16, one of 8 and 3 scalar steps. The grouping depends on n alone, so a row gives the same bits
// whichever thread runs it.
float dot(const float* a, const float* b, int64_t n) {
  int64_t i = 0;
  float s = 0.0f;
#if defined(VELKOR_TENSOR_AVX2)
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  for (; i + 16 <= n; i += 16) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
  }
  for (; i + 8 <= n; i += 8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
  s = simd::hsum(_mm256_add_ps(acc0, acc1));
#endif
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

// y += a * x over n elements.
void axpy(float a, const float* x, float* y, int64_t n) {
  int64_t i = 0;
#if defined(VELKOR_TENSOR_AVX2)
  __m256 av = _mm256_set1_ps(a);
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
#endif
  for (; i < n; ++i) y[i] += a * x[i];
}

// In place: v[i] = exp(v[i] - shift); returns the sum in a fixed order.
float exp_shift_sum(float* v, int64_t n, float shift) {
  // Callers pass the row maximum as shift, which keeps the exponents at or below zero. With AVX2,
  // full groups of eight go through exp8 and the remainder through std::exp: n = 11 means 8 vector
  // and 3 scalar elements.
  int64_t i = 0;
  float s = 0.0f;
#if defined(VELKOR_TENSOR_AVX2)
  __m256 sh = _mm256_set1_ps(shift);
  __m256 acc = _mm256_setzero_ps();
  for (; i + 8 <= n; i += 8) {
    __m256 e = simd::exp8(_mm256_sub_ps(_mm256_loadu_ps(v + i), sh));
    _mm256_storeu_ps(v + i, e);
    acc = _mm256_add_ps(acc, e);
  }
  s = simd::hsum(acc);
#endif
  for (; i < n; ++i) {
    v[i] = std::exp(v[i] - shift);
    s += v[i];
  }
  return s;
}

// Returns minus infinity when n is 0 or when each element is minus infinity; callers treat both as
// an empty row.
float max_of(const float* v, int64_t n) {
  float m = kNegInf;
  int64_t i = 0;
#if defined(VELKOR_TENSOR_AVX2)
  __m256 acc = _mm256_set1_ps(kNegInf);
  for (; i + 8 <= n; i += 8) acc = _mm256_max_ps(acc, _mm256_loadu_ps(v + i));
  m = simd::hmax(acc);
#endif
  for (; i < n; ++i) m = std::max(m, v[i]);
  return m;
}

// out[r][j] = dot(q[r], k row j) * scale for four query rows and n key rows.
void dots4(const float* const* q, const float* k, int64_t n, int64_t d, float scale, float (*out)[256]) {
  // Each output row has room for 256 scores, so n must not exceed 256; attention's key block has
  // exactly that size.
  for (int64_t j = 0; j < n; ++j) {
    const float* kr = k + j * d;
    int64_t c = 0;
    float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
#if defined(VELKOR_TENSOR_AVX2)
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (; c + 8 <= d; c += 8) {
      __m256 kv = _mm256_loadu_ps(kr + c);
      a0 = _mm256_fmadd_ps(_mm256_loadu_ps(q[0] + c), kv, a0);
      a1 = _mm256_fmadd_ps(_mm256_loadu_ps(q[1] + c), kv, a1);
      a2 = _mm256_fmadd_ps(_mm256_loadu_ps(q[2] + c), kv, a2);
      a3 = _mm256_fmadd_ps(_mm256_loadu_ps(q[3] + c), kv, a3);
    }
    // four horizontal sums at once
    __m256 t = _mm256_hadd_ps(_mm256_hadd_ps(a0, a1), _mm256_hadd_ps(a2, a3));
    // After the two rounds of hadd, each 128-bit half of t holds partial sums for a0, a1, a2, a3
    // in that order; adding the halves completes the four dot products.
    __m128 r4 = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
    _mm_storeu_ps(s, r4);
#endif
    // Handles the last d % 8 columns, or the full width when AVX2 is not compiled in, where c is
    // still 0.
    for (; c < d; ++c)
      for (int r = 0; r < 4; ++r) s[r] += q[r][c] * kr[c];
    for (int r = 0; r < 4; ++r) out[r][j] = s[r] * scale;
  }
}

}  // namespace

// ---- embedding --------------------------------------------------------------------------

namespace cpu {
// Each id selects one table row, which is widened to f32 straight into the output; the table
// itself stays in its stored type. The result has the shape of ids with the row width appended.
Result<Tensor> embedding(const Tensor& table, const Tensor& ids, bool clamp) {
  if (!table.defined() || !ids.defined()) return fail("embedding: undefined input");
  if (table.rank() != 2 || !is_float(table.dtype()))
    return fail("embedding: table must be a 2-D float tensor, got {} {}", dtype_name(table.dtype()),
                table.shape().to_string());
  if (ids.dtype() != DType::I64 && ids.dtype() != DType::I32)
    return fail("embedding: ids must be i64 or i32, not {}", dtype_name(ids.dtype()));
  // The output needs one dimension more than ids, so ids may not already use the maximum rank.
  if (ids.rank() >= kMaxRank) return fail("embedding: ids of rank {} leave no room for the width", ids.rank());
  int64_t vocab = table.dim(0), width = table.dim(1);
  std::vector<int64_t> idx = ids.to_i64_vector();
  // Ids are settled here because a pool task has no way to return an error. With 10 rows and clamp
  // set, 12 becomes 9 and -1 becomes 0; without clamp either one fails the call.
  for (auto& i : idx) {
    if (i < 0 || i >= vocab) {
      // An empty table fails even with clamp, as there is no row to clamp to and the upper bound
      // would be -1.
      if (!clamp || vocab == 0) return fail("embedding: id {} out of range for {} rows", i, vocab);
      i = std::clamp<int64_t>(i, 0, vocab - 1);
    }
  }
  std::vector<int64_t> dims = ids.shape().to_vector();
  dims.push_back(width);
  VELKOR_TRY(shape, Shape::make(dims));
  VELKOR_TRY(out, Tensor::empty(DType::F32, shape));
  float* y = out.mutable_data<float>();
  worker_pool().parallel_for(idx.size(), row_grain(width), [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r)
      simd::widen(table.raw(), table.dtype(), size_t(idx[r] * width), y + r * size_t(width), size_t(width));
  });
  return out;
}
}  // namespace cpu

// ---- normalisation ------------------------------------------------------------------------

namespace cpu {
// Divides each row by the root of its mean square, then applies the optional gain. Nothing is
// subtracted first, unlike layer_norm. For [3, 4] with eps 0 the mean square is 12.5 and the root
// 3.536, giving about [0.849, 1.131].
Result<Tensor> rms_norm(const Tensor& x, const Tensor& weight, float eps) {
  VELKOR_CHECK(need_f32(x, "rms_norm"));
  int64_t w = x.dim(-1);
  VELKOR_CHECK(need_param(weight, w, "rms_norm", "weight"));
  std::vector<float> g = widen_param(weight);
  VELKOR_TRY(out, Tensor::empty(DType::F32, x.shape()));
  const float* xp = x.data<float>();
  float* y = out.mutable_data<float>();
  // A last dimension of 0 would make this a division by zero, so it counts as no rows.
  int64_t rows = w == 0 ? 0 : x.numel() / w;
  worker_pool().parallel_for(size_t(rows), row_grain(w), [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) {
      const float* xr = xp + r * size_t(w);
      float* yr = y + r * size_t(w);
      float ms = dot(xr, xr, w) / float(w);
      // eps sits inside the root, so with a positive eps a row of zeros divides by sqrt(eps) and
      // stays zero.
      float root = std::sqrt(ms + eps);
      for (int64_t i = 0; i < w; ++i) yr[i] = xr[i] / root;
      if (!g.empty())
        for (int64_t i = 0; i < w; ++i) yr[i] *= g[size_t(i)];
    }
  });
  return out;
}
}  // namespace cpu

namespace cpu {
// Centres each row on its mean, divides by the root of variance plus eps, then applies gain and
// bias, each optional. The variance divides by w, not w - 1: [1, 3] has mean 2 and variance 1,
// giving [-1, 1] with eps 0.
Result<Tensor> layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias, float eps) {
  VELKOR_CHECK(need_f32(x, "layer_norm"));
  int64_t w = x.dim(-1);
  VELKOR_CHECK(need_param(weight, w, "layer_norm", "weight"));
  VELKOR_CHECK(need_param(bias, w, "layer_norm", "bias"));
  std::vector<float> g = widen_param(weight), bb = widen_param(bias);
  VELKOR_TRY(out, Tensor::empty(DType::F32, x.shape()));
  const float* xp = x.data<float>();
  float* y = out.mutable_data<float>();
  int64_t rows = w == 0 ? 0 : x.numel() / w;
  worker_pool().parallel_for(size_t(rows), row_grain(w), [&](size_t b, size_t e) {
    // Holds the centred row, which is read twice: once for the variance and once for the output.
    // It is allocated per task, so threads do not share it and the rows of a task reuse it.
    std::vector<float> c(static_cast<size_t>(w));
    for (size_t r = b; r < e; ++r) {
      const float* xr = xp + r * size_t(w);
      float* yr = y + r * size_t(w);
      float s = 0.0f;
      for (int64_t i = 0; i < w; ++i) s += xr[i];
      float mean = s / float(w);
      for (int64_t i = 0; i < w; ++i) c[size_t(i)] = xr[i] - mean;
      float var = dot(c.data(), c.data(), w) / float(w);
      float root = std::sqrt(var + eps);
      for (int64_t i = 0; i < w; ++i) {
        float v = c[size_t(i)] / root;
        // Gain comes before bias; swapping the two would scale the bias as well.
        if (!g.empty()) v *= g[size_t(i)];
        if (!bb.empty()) v += bb[size_t(i)];
        yr[i] = v;
      }
    }
  });
  return out;
}
}  // namespace cpu

// ---- softmax ----------------------------------------------------------------------------

static Result<Tensor> softmax_impl(const Tensor& x, bool log) {
  // One body serves both variants, and the flag also picks the name used in error messages.
  VELKOR_CHECK(need_f32(x, log ? "log_softmax" : "softmax"));
  int64_t w = x.dim(-1);
  VELKOR_TRY(out, Tensor::empty(DType::F32, x.shape()));
  const float* xp = x.data<float>();
  float* y = out.mutable_data<float>();
  int64_t rows = w == 0 ? 0 : x.numel() / w;
  worker_pool().parallel_for(size_t(rows), row_grain(w), [&](size_t b, size_t e) {
    std::vector<float> tmp(log ? size_t(w) : 0);
    for (size_t r = b; r < e; ++r) {
      const float* xr = xp + r * size_t(w);
      float* yr = y + r * size_t(w);
      // Subtracting a finite maximum makes the largest exponent 0, so exp cannot overflow and the
      // sum is at least about 1. [1000, 1001] becomes exp(-1) = 0.368 and 1, then 0.269 and 0.731,
      // where exp(1000) would be infinite in f32.
      float m = max_of(xr, w);
      // With each entry at minus infinity the subtraction would give NaN. Such a row yields zeros
      // instead, or minus infinity in log form, so its probabilities do not sum to 1.
      if (m == kNegInf) {
        std::fill(yr, yr + w, log ? kNegInf : 0.0f);
        continue;
      }
      // Softmax exponentiates in the output row itself. The log form needs the exponentials only
      // for their sum, so they go to scratch space.
      float* ev = log ? tmp.data() : yr;
      std::copy(xr, xr + w, ev);
      float s = exp_shift_sum(ev, w, m);
      if (log) {
        float ls = std::log(s);
        // Works from the scores rather than from log(exp(...)), so tiny probabilities stay finite:
        // for [0, -200] the second exponential underflows to 0 in f32, yet the result is -200.
        for (int64_t i = 0; i < w; ++i) yr[i] = (xr[i] - m) - ls;
      } else {
        for (int64_t i = 0; i < w; ++i) yr[i] /= s;
      }
    }
  });
  return out;
}

namespace cpu {
Result<Tensor> softmax(const Tensor& x) { return softmax_impl(x, false); }
}  // namespace cpu
namespace cpu {
Result<Tensor> log_softmax(const Tensor& x) { return softmax_impl(x, true); }
}  // namespace cpu

// ---- rotary -----------------------------------------------------------------------------

Result<RotaryTables> rotary_tables(std::span<const float> inv_freq, int64_t positions) {
  // Zero positions is allowed and gives empty tables.
  if (positions < 0) return fail("rotary_tables: negative position count");
  int64_t r = int64_t(inv_freq.size());
  VELKOR_TRY(c, Tensor::empty(DType::F32, Shape{positions, r}));
  VELKOR_TRY(s, Tensor::empty(DType::F32, Shape{positions, r}));
  float* cp = c.mutable_data<float>();
  float* sp = s.mutable_data<float>();
  for (int64_t p = 0; p < positions; ++p)
    for (int64_t i = 0; i < r; ++i) {
      // Row p holds the angles of position p, one column per rotated pair: with inverse
      // frequencies {1, 0.1}, position 3 gets 3 and 0.3. Position 0 has angle 0 for finite
      // frequencies, which leaves features unchanged.
      float angle = float(p) * inv_freq[size_t(i)];
      cp[p * r + i] = std::cos(angle);
      sp[p * r + i] = std::sin(angle);
    }
  return RotaryTables{c, s};
}

// Checks a rotary call and reduces the shape of x to outer × seq × inner rows of width d, so that
// the kernel can find a row's position from its flat index. The caller judges the tables and
// passes the verdict in; the cos shape is indexed only after that verdict has been checked.
Result<RotaryPlan> plan_rotary(const Shape& x, bool tables_ok, const Shape& cos, int64_t start, int seq_axis) {
  if (x.rank() < 2) return fail("rotary: input needs a sequence axis and a feature axis");
  RotaryPlan p;
  // A negative axis counts from the end, so -2 on a rank-4 input means axis 2. The last axis is
  // refused because it holds the features.
  p.axis = seq_axis < 0 ? seq_axis + x.rank() : seq_axis;
  if (p.axis < 0 || p.axis >= x.rank() - 1) return fail("rotary: sequence axis {} out of range", seq_axis);
  if (!tables_ok) return fail("rotary: tables must be two f32 [positions, pairs] tensors");
  const int64_t positions = cos[0];
  p.d = x[-1], p.r = cos[1];
  // Each pair takes two features. Fewer pairs than d / 2 is legal: the kernel copies the features
  // beyond 2 · r unchanged.
  if (2 * p.r > p.d) return fail("rotary: {} pairs do not fit a head width of {}", p.r, p.d);
  p.seq = x[p.axis];
  // The end may equal the table length. With 10 positions and start 6, four steps read rows 6 to 9
  // and pass, while five fail.
  if (start < 0 || start + p.seq > positions)
    return fail("rotary: positions {}..{} exceed the table of {}", start, start + p.seq, positions);
  for (int i = 0; i < p.axis; ++i) p.outer *= x[i];
  for (int i = p.axis + 1; i < x.rank() - 1; ++i) p.inner *= x[i];
  return p;
}

namespace cpu {
// Rotates each feature pair (a, b) by its position's angle to (a·cos - b·sin, a·sin + b·cos). The
// two styles do the same arithmetic and differ only in which features form a pair.
Result<Tensor> rotary(const Tensor& x, const RotaryTables& t, int64_t start, RotaryStyle style, int seq_axis) {
  VELKOR_CHECK(need_f32(x, "rotary"));
  const bool tables_ok = t.cos.defined() && t.sin.defined() && t.cos.dtype() == DType::F32 && t.cos.rank() == 2 &&
                         t.cos.shape() == t.sin.shape();
  VELKOR_TRY(p, plan_rotary(x.shape(), tables_ok, t.cos.shape(), start, seq_axis));
  const int64_t d = p.d, r = p.r, seq = p.seq, outer = p.outer, inner = p.inner;
  VELKOR_TRY(out, Tensor::empty(DType::F32, x.shape()));
  const float* xp = x.data<float>();
  float* y = out.mutable_data<float>();
  const float* cp = t.cos.data<float>();
  const float* sp = t.sin.data<float>();
  int64_t rows = outer * seq * inner;
  worker_pool().parallel_for(size_t(rows), row_grain(d), [&](size_t b, size_t e) {
    for (size_t row = b; row < e; ++row) {
      // Dividing by inner drops the axes after the sequence axis, and the remainder drops those
      // before it. For shape [2, 3, 4, d] with sequence axis 1, row 17 gives 17 / 4 = 4 and 4 % 3
      // = 1, so it uses position start + 1.
      int64_t tpos = (int64_t(row) / inner) % seq;
      const float* c = cp + (start + tpos) * r;
      const float* s = sp + (start + tpos) * r;
      const float* xr = xp + row * size_t(d);
      float* yr = y + row * size_t(d);
      if (style == RotaryStyle::AdjacentPairs) {
        for (int64_t i = 0; i < r; ++i) {
          float a = xr[2 * i], bb = xr[2 * i + 1];
          yr[2 * i] = a * c[i] - bb * s[i];
          yr[2 * i + 1] = a * s[i] + bb * c[i];
        }
        // No rotation writes these trailing features, so they must be copied into the new tensor.
        for (int64_t i = 2 * r; i < d; ++i) yr[i] = xr[i];
      } else {
        for (int64_t i = 0; i < r; ++i) {
          // The partner lies r places on, not d / 2; the two agree only when the pairs fill the
          // whole head. With d = 8 and r = 3, feature 0 pairs with 3, and features 6 and 7 are
          // copied.
          float a = xr[i], bb = xr[i + r];
          yr[i] = a * c[i] - bb * s[i];
          yr[i + r] = bb * c[i] + a * s[i];
        }
        for (int64_t i = 2 * r; i < d; ++i) yr[i] = xr[i];
      }
    }
  });
  return out;
}
}  // namespace cpu

// ---- attention --------------------------------------------------------------------------

namespace {

// Sizes and resolved options of one attention call: batch b, query heads hq, key-value heads hkv,
// query rows s and head width d. cap is the number of key slots stored per head and T the number
// in use, so addresses step by cap while loops stop at T. off is the position of query row 0, and
// n_rep the number of query heads that share one key-value head.
struct AttnPlan {
  int64_t b, hq, hkv, s, d, cap, T, off, n_rep;
  float scale;
  // mask
  const void* mask = nullptr;
  bool mask_bool = false;
  int64_t ms[4] = {0, 0, 0, 0};  // element strides over [b, hq, s, T]
};

// Checks the tensors and turns "use the default" options into concrete numbers. The fast and the
// reference attention both start from it, so they agree on what a call means.
Result<AttnPlan> plan_attention(const Tensor& q, const Tensor& k, const Tensor& v, const AttentionOptions& o) {
  for (const Tensor* t : {&q, &k, &v}) {
    if (!t->defined() || t->dtype() != DType::F32 || t->rank() != 4)
      return fail("attention: q, k and v must be 4-D f32 tensors");
  }
  AttnPlan p{};
  p.b = q.dim(0);
  p.hq = q.dim(1);
  p.s = q.dim(2);
  p.d = q.dim(3);
  p.hkv = k.dim(1);
  p.cap = k.dim(2);
  if (k.shape() != v.shape()) return fail("attention: k {} and v {} differ", k.shape().to_string(), v.shape().to_string());
  if (k.dim(0) != p.b || k.dim(3) != p.d)
    return fail("attention: q {} and k {} do not match", q.shape().to_string(), k.shape().to_string());
  if (p.d < 1) return fail("attention: head width must be positive");
  // The zero test must come first, because a remainder by zero is undefined. With 8 query heads
  // and 2 key-value heads n_rep is 4, so heads 0 to 3 read the first and 4 to 7 the second.
  if (p.hkv == 0 || p.hq % p.hkv != 0)
    return fail("attention: {} query heads are not a multiple of {} key-value heads", p.hq, p.hkv);
  p.n_rep = p.hq / p.hkv;
  p.T = o.kv_len < 0 ? p.cap : o.kv_len;
  if (p.T > p.cap) return fail("attention: kv_len {} exceeds the {} slots of the cache", p.T, p.cap);
  // By default the queries are the newest positions: with T = 10 and s = 3 they sit at 7, 8 and 9.
  p.off = o.q_offset < 0 ? p.T - p.s : o.q_offset;
  // A scale of 0 selects the default 1 / sqrt(d), for example 0.125 when d = 64.
  p.scale = o.scale != 0.0f ? o.scale : 1.0f / std::sqrt(float(p.d));
  if (o.window < 0) return fail("attention: negative window");
  // -1 turns the lookahead limit off, while 0 already limits a row to keys up to its own position.
  if (o.lookahead < -1) return fail("attention: negative lookahead");
  if (o.mask.defined()) {
    const Tensor& m = o.mask;
    if (m.dtype() != DType::F32 && m.dtype() != DType::Bool)
      return fail("attention: mask must be f32 or bool, not {}", dtype_name(m.dtype()));
    if (m.rank() > 4) return fail("attention: mask of rank {} exceeds 4", m.rank());
    int64_t full[4] = {p.b, p.hq, p.s, p.T};
    auto st = m.shape().strides();
    // Mask dimensions line up from the right, and one of size 1 gets stride 0 so that its single
    // element is reused. A [1, 10] mask over 10 keys gets strides {0, 0, 0, 1}: one row for each
    // batch, head and query.
    for (int i = 0; i < m.rank(); ++i) {
      int j = 4 - m.rank() + i;
      int64_t md = m.dim(i);
      if (md != 1 && md != full[j])
        return fail("attention: mask {} does not broadcast to [{}, {}, {}, {}]", m.shape().to_string(), p.b,
                    p.hq, p.s, p.T);
      p.ms[j] = md == 1 ? 0 : st[size_t(i)];
    }
    p.mask = m.raw();
    p.mask_bool = m.dtype() == DType::Bool;
  }
  return p;
}

// Visible key range of query row i.
inline void key_range(const AttnPlan& p, const AttentionOptions& o, int64_t i, int64_t& lo, int64_t& hi) {
  // The window counts the row's own position. With T = 10, off = 7, i = 1, causal set and a window
  // of 4, pos is 8 and the range is [5, 9), that is keys 5 to 8.
  int64_t pos = p.off + i;
  lo = 0;
  hi = p.T;
  if (o.causal) hi = std::min(hi, pos + 1);
  if (o.window > 0) lo = std::max<int64_t>(lo, pos - o.window + 1);
  if (o.lookahead >= 0) hi = std::min(hi, pos + o.lookahead + 1);
  // Limits that cross are reduced to an empty range, so callers need only test lo < hi.
  if (hi < lo) hi = lo;
  if (hi < 0) hi = lo = 0;
}

// Points at the mask entries of one query row, or is null without a mask. Strides count elements,
// hence the element size; callers still multiply the key index by ms[3], which is 0 when the key
// axis is broadcast.
const char* mask_row(const AttnPlan& p, int64_t bi, int64_t h, int64_t i) {
  if (p.mask == nullptr) return nullptr;
  size_t es = p.mask_bool ? 1 : 4;
  return static_cast<const char*>(p.mask) + size_t(bi * p.ms[0] + h * p.ms[1] + i * p.ms[2]) * es;
}

}  // namespace

namespace cpu {
Result<Tensor> attention(const Tensor& q, const Tensor& k, const Tensor& v, const AttentionOptions& o) {
  VELKOR_TRY(p, plan_attention(q, k, v, o));
  // Must start as zeros: rows that see no key are skipped below and keep this value, and the block
  // merge adds into it.
  VELKOR_TRY(out, Tensor::zeros(DType::F32, q.shape()));
  const float* qp = q.data<float>();
  const float* kp = k.data<float>();
  const float* vp = v.data<float>();
  float* y = out.mutable_data<float>();
  const int64_t d = p.d;
  // Finds the key or value block that query head h reads. It steps by cap because unused slots
  // still take up memory between heads.
  auto kv_head = [&](int64_t bi, int64_t h, const float* base) { return base + ((bi * p.hkv + h / p.n_rep) * p.cap) * d; };

  constexpr int64_t kKeyBlock = 256;
  // Rounds up: 600 keys make blocks of 256, 256 and 88.
  const int64_t nkb = (p.T + kKeyBlock - 1) / kKeyBlock;
  if (p.s <= 4 && nkb > 1) {
    // Few queries over a long cache: split the keys into fixed blocks so every
    // thread streams part of K and V, then merge the blocks in order.
    const int64_t stride = d + 2;
    // One record per query row and key block: the block's largest score, the sum of its
    // exponentials relative to that score, then d weighted value sums. A task writes only the
    // records of its own block and heads.
    std::vector<float> part(static_cast<size_t>(p.b * p.hq * p.s * nkb * stride));
    worker_pool().run(size_t(p.b * p.hkv * nkb), [&](size_t task) {
      int64_t kb = int64_t(task) % nkb;
      int64_t g = int64_t(task) / nkb;
      int64_t bi = g / p.hkv, hk = g % p.hkv;
      const int64_t blo = kb * kKeyBlock, bhi = std::min(p.T, blo + kKeyBlock), bn = bhi - blo;
      const float* kh = kp + ((bi * p.hkv + hk) * p.cap) * d;
      const float* vh = vp + ((bi * p.hkv + hk) * p.cap) * d;
      // The n_rep · s query rows that read this key-value head, four at a time: each
      // key and value row is loaded once for all four.
      const int64_t rows = p.n_rep * p.s;
      // Rounds the width up to 16 floats, or 64 bytes, so each of the four accumulator rows starts
      // aligned; d = 40 becomes 48.
      const int64_t dpad = (d + 15) / 16 * 16;
      alignas(64) float sc[4][kKeyBlock];
      for (int64_t r0 = 0; r0 < rows; r0 += 4) {
        int nr = int(std::min<int64_t>(4, rows - r0));
        const float* q4[4];
        float* p4[4];
        bool live[4];
        // dots4 needs four valid pointers, so a short last group repeats its final row. With 5
        // rows the second group points at row 4 four times, and nr = 1 keeps the copies from being
        // used.
        for (int r = 0; r < 4; ++r) {
          int64_t rr = r0 + std::min<int64_t>(r, nr - 1);
          // The shared query heads are laid end to end: with s = 3, rr = 4 is row 1 of the second
          // head in the group.
          int64_t h = hk * p.n_rep + rr / p.s, i = rr % p.s;
          q4[r] = qp + ((bi * p.hq + h) * p.s + i) * d;
          p4[r] = part.data() + (((bi * p.hq + h) * p.s + i) * nkb + kb) * stride;
        }
        dots4(q4, kh + blo * d, bn, d, p.scale, sc);
        for (int r = 0; r < nr; ++r) {
          int64_t rr = r0 + r;
          int64_t h = hk * p.n_rep + rr / p.s, i = rr % p.s;
          float* pr = p4[r];
          // Starts the record as "nothing visible"; the merge skips a block whose maximum is still
          // minus infinity.
          pr[0] = kNegInf;
          pr[1] = 0.0f;
          std::fill(pr + 2, pr + stride, 0.0f);
          live[r] = false;
          int64_t lo, hi;
          key_range(p, o, i, lo, hi);
          lo = std::max(lo, blo);
          hi = std::min(hi, bhi);
          float* row = sc[r];
          // These two loops hide the keys of this block outside the row's range. The bounds are
          // clipped to the block because the range may lie wholly before or after it.
          for (int64_t j = blo; j < std::min(lo, bhi); ++j) row[j - blo] = kNegInf;
          for (int64_t j = std::max(hi, blo); j < bhi; ++j) row[j - blo] = kNegInf;
          if (lo >= hi) continue;
          if (const char* mr = mask_row(p, bi, h, i)) {
            for (int64_t j = lo; j < hi; ++j) {
              if (p.mask_bool) {
                if (reinterpret_cast<const uint8_t*>(mr)[j * p.ms[3]] == 0) row[j - blo] = kNegInf;
              } else {
                row[j - blo] += reinterpret_cast<const float*>(mr)[j * p.ms[3]];
              }
            }
          }
          float m = max_of(row, bn);
          if (m == kNegInf) continue;
          pr[0] = m;
          pr[1] = exp_shift_sum(row, bn, m);
          live[r] = true;
        }
        // Accumulate in an aligned local block (the partial rows are not 32-byte aligned).
        alignas(64) float acc_local[4 * 256];
        thread_local std::vector<float> acc_heap;
        float* accp = acc_local;
        if (dpad > 256) {
          acc_heap.resize(size_t(4 * dpad + 16));
          // Skips up to 15 floats to reach a 64-byte boundary, which the 16 extra floats leave
          // room for. An address 16 bytes past a boundary gives 4, so 12 floats, or 48 bytes, are
          // skipped.
          accp = acc_heap.data() + (16 - (reinterpret_cast<uintptr_t>(acc_heap.data()) / 4) % 16) % 16;
        }
        std::fill(accp, accp + 4 * dpad, 0.0f);
        // Each value row is read once for up to four queries. A weight of exactly 0 is skipped
        // rather than multiplied, so a NaN in a hidden value row cannot enter the sum.
        for (int64_t j = 0; j < bn; ++j) {
          const float* vr = vh + (blo + j) * d;
          for (int r = 0; r < nr; ++r)
            if (live[r] && sc[r][j] != 0.0f) axpy(sc[r][j], vr, accp + r * dpad, d);
        }
        for (int r = 0; r < nr; ++r)
          if (live[r]) std::copy(accp + r * dpad, accp + r * dpad + d, p4[r] + 2);
      }
    });
    // Joins the blocks of each query row in index order, so the rounding does not depend on which
    // task finished first.
    worker_pool().parallel_for(size_t(p.b * p.hq * p.s), 1, [&](size_t b0, size_t e0) {
      for (size_t row = b0; row < e0; ++row) {
        const float* pr = part.data() + row * size_t(nkb * stride);
        float m = kNegInf;
        for (int64_t kb = 0; kb < nkb; ++kb) m = std::max(m, pr[kb * stride]);
        float* yr = y + row * size_t(d);
        if (m == kNegInf) continue;
        float l = 0.0f;
        for (int64_t kb = 0; kb < nkb; ++kb) {
          float mb = pr[kb * stride];
          if (mb == kNegInf) continue;
          // Block sums are relative to the block's own maximum, so this factor brings them to the
          // row's maximum. Maxima of 2 and 3 give factors 0.368 and 1; dividing by the rescaled
          // total l then gives the softmax over all blocks.
          float f = std::exp(mb - m);
          l += pr[kb * stride + 1] * f;
          axpy(f, pr + kb * stride + 2, yr, d);
        }
        for (int64_t c = 0; c < d; ++c) yr[c] /= l;
      }
    });
    return out;
  }

  // Many queries: per (batch, head, block of query rows) two sgemm calls, scores
  // Q·Kᵀ over the keys the block can see and then P·V. Hidden keys get probability
  // exactly 0, so they add nothing.
  blas_single_thread();
  constexpr int64_t kRowBlock = 64;
  const int64_t rblocks = (p.s + kRowBlock - 1) / kRowBlock;
  worker_pool().run(size_t(p.b * p.hq * rblocks), [&](size_t task) {
    int64_t rb = int64_t(task) % rblocks;
    int64_t bh = int64_t(task) / rblocks;
    int64_t bi = bh / p.hq, h = bh % p.hq;
    const float* kh = kv_head(bi, h, kp);
    const float* vh = kv_head(bi, h, vp);
    int64_t i0 = rb * kRowBlock, i1 = std::min(p.s, i0 + kRowBlock), nq = i1 - i0;
    // keys any row of the block may see
    int64_t klo = p.T, khi = 0;
    // Takes the union of the rows' ranges, so scores are computed only for keys some row can see.
    // For a causal call with offset 0, rows 64 to 127 need just keys 0 to 127, however long the
    // cache is.
    for (int64_t i = i0; i < i1; ++i) {
      int64_t lo, hi;
      key_range(p, o, i, lo, hi);
      if (lo < hi) {
        klo = std::min(klo, lo);
        khi = std::max(khi, hi);
      }
    }
    if (klo >= khi) return;  // nothing visible: zeros
    int64_t nk = khi - klo;
    thread_local std::vector<float> sc;
    // The buffer is reused between tasks and may hold old scores; sgemm with beta 0 overwrites it
    // in full.
    sc.resize(size_t(nq * nk));
    const float* qb = qp + ((bi * p.hq + h) * p.s + i0) * d;
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(nq), int(nk), int(d), 1.0f, qb, int(d), kh + klo * d,
                int(d), 0.0f, sc.data(), int(nk));
    for (int64_t i = i0; i < i1; ++i) {
      float* row = sc.data() + (i - i0) * nk;
      int64_t lo, hi;
      key_range(p, o, i, lo, hi);
      lo = std::max(lo, klo);
      hi = std::min(hi, khi);
      // The product filled this row with raw scores, so a row without visible keys must be cleared
      // before it is used as weights.
      if (lo >= hi) {
        std::fill(row, row + nk, 0.0f);
        continue;
      }
      const char* mr = mask_row(p, bi, h, i);
      for (int64_t j = klo; j < khi; ++j) {
        float v = row[j - klo] * p.scale;
        if (j < lo || j >= hi) v = kNegInf;
        else if (mr != nullptr) {
          if (p.mask_bool) {
            if (reinterpret_cast<const uint8_t*>(mr)[j * p.ms[3]] == 0) v = kNegInf;
          } else {
            v += reinterpret_cast<const float*>(mr)[j * p.ms[3]];
          }
        }
        row[j - klo] = v;
      }
      float m = max_of(row, nk);
      if (m == kNegInf) {
        std::fill(row, row + nk, 0.0f);
        continue;
      }
      float l = exp_shift_sum(row, nk, m);
      for (int64_t j = 0; j < nk; ++j) row[j] /= l;
    }
    float* yb = y + ((bi * p.hq + h) * p.s + i0) * d;
    // Keys no row of the block attends to are dropped before P·V, so that whatever
    // their values hold (padding, NaN) cannot leak in through 0 · v.
    thread_local std::vector<int64_t> keep;
    keep.clear();
    for (int64_t j = 0; j < nk; ++j) {
      bool any = false;
      for (int64_t r = 0; r < nq && !any; ++r) any = sc[size_t(r * nk + j)] != 0.0f;
      if (any) keep.push_back(j);
    }
    // No key carries weight, so the rows keep the zeros they were created with.
    if (keep.empty()) return;
    // With no key dropped, the values are read in place from the cache and the packing copies are
    // avoided.
    if (int64_t(keep.size()) == nk) {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(nq), int(d), int(nk), 1.0f, sc.data(), int(nk),
                  vh + klo * d, int(d), 0.0f, yb, int(d));
      return;
    }
    int64_t nkeep = int64_t(keep.size());
    thread_local std::vector<float> pk, vk;
    pk.resize(size_t(nq * nkeep));
    vk.resize(size_t(nkeep * d));
    // Packs the kept columns of the weights and the matching value rows in the same order. If keep
    // is {0, 3}, packed column 1 is score column 3 and packed row 1 is value row klo + 3.
    for (int64_t r = 0; r < nq; ++r)
      for (int64_t j = 0; j < nkeep; ++j) pk[size_t(r * nkeep + j)] = sc[size_t(r * nk + keep[size_t(j)])];
    for (int64_t j = 0; j < nkeep; ++j) std::copy(vh + (klo + keep[size_t(j)]) * d, vh + (klo + keep[size_t(j)] + 1) * d, vk.data() + j * d);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(nq), int(d), int(nkeep), 1.0f, pk.data(), int(nkeep),
                vk.data(), int(d), 0.0f, yb, int(d));
  });
  return out;
}
}  // namespace cpu

namespace cpu {
// Computes one query row at a time with scalar sums, sharing only the plan, key_range and mask_row
// with the fast version. Results can differ from it in the last bits, as the sums are grouped
// differently.
Result<Tensor> attention_reference(const Tensor& q, const Tensor& k, const Tensor& v, const AttentionOptions& o) {
  VELKOR_TRY(p, plan_attention(q, k, v, o));
  VELKOR_TRY(out, Tensor::zeros(DType::F32, q.shape()));
  const float* qp = q.data<float>();
  const float* kp = k.data<float>();
  const float* vp = v.data<float>();
  float* y = out.mutable_data<float>();
  // Reused for each query row without clearing; only the entries in [lo, hi) are written and then
  // read.
  std::vector<float> sc(static_cast<size_t>(p.T));
  for (int64_t bi = 0; bi < p.b; ++bi)
    for (int64_t h = 0; h < p.hq; ++h)
      for (int64_t i = 0; i < p.s; ++i) {
        const float* qr = qp + ((bi * p.hq + h) * p.s + i) * p.d;
        const float* kh = kp + ((bi * p.hkv + h / p.n_rep) * p.cap) * p.d;
        const float* vh = vp + ((bi * p.hkv + h / p.n_rep) * p.cap) * p.d;
        const char* mr = mask_row(p, bi, h, i);
        int64_t lo, hi;
        key_range(p, o, i, lo, hi);
        float m = kNegInf;
        for (int64_t j = lo; j < hi; ++j) {
          float s = 0.0f;
          for (int64_t c = 0; c < p.d; ++c) s += qr[c] * kh[j * p.d + c];
          s *= p.scale;
          if (mr != nullptr) {
            if (p.mask_bool) {
              if (reinterpret_cast<const uint8_t*>(mr)[j * p.ms[3]] == 0) s = kNegInf;
            } else {
              s += reinterpret_cast<const float*>(mr)[j * p.ms[3]];
            }
          }
          sc[size_t(j)] = s;
          m = std::max(m, s);
        }
        if (m == kNegInf) continue;
        float l = 0.0f;
        for (int64_t j = lo; j < hi; ++j) {
          sc[size_t(j)] = std::exp(sc[size_t(j)] - m);
          l += sc[size_t(j)];
        }
        float* yr = y + ((bi * p.hq + h) * p.s + i) * p.d;
        // Only keys in the visible range are touched, but one hidden by the mask still takes part
        // with weight 0.
        for (int64_t j = lo; j < hi; ++j)
          for (int64_t c = 0; c < p.d; ++c) yr[c] += sc[size_t(j)] / l * vh[j * p.d + c];
      }
  return out;
}
}  // namespace cpu

}  // namespace velkor::tensor

/*
 * Reduces, ranks and accumulates along the last axis by treating the tensor as rows of n values.
 * Integer and Bool inputs are widened to i64 and float inputs to f32, except that mean and argmax
 * work in f32 for both. Top-k and the full sort share one routine, which orders row indices by key
 * and then copies the values those indices name. Float work is mostly split across the worker pool
 * by whole rows, so the split does not change the order of additions within a row.
 */
#include "tensor/reduce.h"
#include "tensor/cpu_ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "common/worker_pool.h"
#include "tensor/elementwise.h"

namespace velkor::tensor {
namespace {

// Checks definedness and rank before touching the data, so callers may read dim(-1) once it
// succeeds. An f32 input is returned without a cast.
Result<Tensor> float_view(const Tensor& x, const char* op) {
  if (!x.defined()) return fail("{}: undefined input", op);
  if (x.rank() < 1) return fail("{}: input needs at least one dimension", op);
  if (x.dtype() == DType::F32) return x;
  return cast(x, DType::F32);
}

Shape drop_last(const Shape& s) {
  std::vector<int64_t> d = s.to_vector();
  d.pop_back();
  return Shape(d);
}

Shape with_last(const Shape& s, int64_t n) {
  Shape o = s;
  o[-1] = n;
  return o;
}

// Total-order key of a float: larger float -> larger unsigned key.
inline uint32_t total_key(float f) {
  // Negative floats have all bits flipped, so a larger magnitude gives a smaller key; the others
  // only get the top bit set, which puts them above every negative. For example 1.0 (0x3F800000)
  // becomes 0xBF800000 and −1.0 (0xBF800000) becomes 0x407FFFFF, while −0 lands at 0x7FFFFFFF,
  // just below +0 at 0x80000000.
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

bool is_int(DType t) { return t == DType::I64 || t == DType::I32 || t == DType::U8 || t == DType::Bool; }

}  // namespace

namespace cpu {
Result<Tensor> reduce_last(ReduceOp op, const Tensor& x) {
  if (!x.defined() || x.rank() < 1) return fail("reduce: input needs at least one dimension");
  int64_t n = x.dim(-1);
  int64_t rows = x.numel() / std::max<int64_t>(n, 1);
  // With an empty last axis numel is 0 and says nothing about the row count, so it is taken from
  // the remaining axes: shape [3, 0] still yields three results, 0 for a sum and NaN for a float
  // mean (0 / 0).
  if (n == 0) rows = x.numel() == 0 ? drop_last(x.shape()).numel() : rows;
  if (n == 0 && (op == ReduceOp::Max || op == ReduceOp::Min)) return fail("reduce: max/min over an empty axis");
  if (is_int(x.dtype()) && op != ReduceOp::Mean) {
    VELKOR_TRY(xi, cpu::cast(x, DType::I64));
    VELKOR_TRY(out, Tensor::empty(DType::I64, drop_last(x.shape())));
    const int64_t* p = xi.data<int64_t>();
    int64_t* y = out.mutable_data<int64_t>();
    for (int64_t r = 0; r < rows; ++r) {
      // Max and min start from the first element, which exists because the empty axis was rejected
      // above.
      int64_t acc = op == ReduceOp::Sum ? 0 : p[r * n];
      for (int64_t i = 0; i < n; ++i) {
        int64_t v = p[r * n + i];
        acc = op == ReduceOp::Sum ? acc + v : op == ReduceOp::Max ? std::max(acc, v) : std::min(acc, v);
      }
      y[r] = acc;
    }
    return out;
  }
  VELKOR_TRY(xf, float_view(x, "reduce"));
  VELKOR_TRY(out, Tensor::empty(DType::F32, drop_last(x.shape())));
  const float* p = xf.data<float>();
  float* y = out.mutable_data<float>();
  // The second argument falls as rows get longer: 8 for n = 1024, and 1 once n exceeds 4096. The
  // inner max avoids dividing by zero on an empty axis.
  worker_pool().parallel_for(size_t(rows), size_t(std::max<int64_t>(1, 8192 / std::max<int64_t>(n, 1))),
                             [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) {
      const float* row = p + r * size_t(n);
      float acc;
      if (op == ReduceOp::Sum || op == ReduceOp::Mean) {
        acc = 0.0f;
        for (int64_t i = 0; i < n; ++i) acc += row[i];
        if (op == ReduceOp::Mean) acc /= float(n);
      } else {
        acc = row[0];
        // Comparisons with NaN are false, so NaN is tested for explicitly; once acc is NaN the
        // scan stops and the row's result is NaN.
        for (int64_t i = 1; i < n && !std::isnan(acc); ++i) {
          float v = row[i];
          if (std::isnan(v) || (op == ReduceOp::Max ? v > acc : v < acc)) acc = v;
        }
      }
      y[r] = acc;
    }
  });
  return out;
}
}  // namespace cpu

namespace cpu {
Result<Tensor> argmax_last(const Tensor& x) {
  VELKOR_TRY(xf, float_view(x, "argmax"));
  int64_t n = x.dim(-1);
  // Must come before the division by n below.
  if (n == 0) return fail("argmax over an empty axis");
  int64_t rows = x.numel() / n;
  VELKOR_TRY(out, Tensor::empty(DType::I64, drop_last(x.shape())));
  const float* p = xf.data<float>();
  int64_t* y = out.mutable_data<int64_t>();
  for (int64_t r = 0; r < rows; ++r) {
    const float* row = p + r * n;
    int64_t best = 0;
    // The strict comparison keeps the earliest of equal maxima, so [1, 3, 3] gives 1. The scan
    // ends at the first NaN, which becomes the answer.
    for (int64_t i = 1; i < n && !std::isnan(row[best]); ++i)
      if (std::isnan(row[i]) || row[i] > row[best]) best = i;
    y[r] = best;
  }
  return out;
}
}  // namespace cpu

namespace {

// Orders indices of one row: descending by key, ties by index.
template <typename Key>
void order_row(const Key* keys, int64_t n, int64_t k, std::vector<int64_t>& idx) {
  idx.resize(size_t(n));
  std::iota(idx.begin(), idx.end(), 0);
  auto before = [&](int64_t a, int64_t b) { return keys[a] > keys[b] || (keys[a] == keys[b] && a < b); };
  if (k < n) {
    // partial_sort is not stable, so the comparator settles ties by index; the stable_sort branch
    // gets the same order from idx starting out ascending.
    std::partial_sort(idx.begin(), idx.begin() + k, idx.end(), before);
    idx.resize(size_t(k));
  } else {
    std::stable_sort(idx.begin(), idx.end(), [&](int64_t a, int64_t b) { return keys[a] > keys[b]; });
  }
}

Result<ValuesIndices> ordered(const Tensor& x, int64_t k, const char* op) {
  if (!x.defined() || x.rank() < 1) return fail("{}: input needs at least one dimension", op);
  int64_t n = x.dim(-1);
  if (k < 0 || k > n) return fail("{}: k = {} out of range for {} values", op, k, n);
  // An empty axis leaves no rows to order and would otherwise divide by zero.
  int64_t rows = n == 0 ? 0 : x.numel() / n;
  bool integer = is_int(x.dtype());
  Tensor src = x;
  // Integers are compared directly as i64 and returned as i64; floats are ranked through total_key
  // instead, because NaN would break the strict ordering the sorts require.
  if (integer) { VELKOR_TRY(t, cast(x, DType::I64)); src = t; }
  else { VELKOR_TRY(t, float_view(x, op)); src = t; }
  VELKOR_TRY(vals, Tensor::empty(integer ? DType::I64 : DType::F32, with_last(x.shape(), k)));
  VELKOR_TRY(inds, Tensor::empty(DType::I64, with_last(x.shape(), k)));
  int64_t* ip = inds.mutable_data<int64_t>();
  worker_pool().parallel_for(size_t(rows), 1, [&](size_t b, size_t e) {
    // The scratch vectors belong to one callback and are reused for its rows, so parallel ranges
    // never share them.
    std::vector<int64_t> idx;
    std::vector<uint32_t> keys;
    for (size_t r = b; r < e; ++r) {
      if (integer) {
        const int64_t* row = src.data<int64_t>() + r * size_t(n);
        order_row(row, n, k, idx);
        for (int64_t i = 0; i < k; ++i) vals.mutable_data<int64_t>()[r * size_t(k) + size_t(i)] = row[idx[size_t(i)]];
      } else {
        const float* row = src.data<float>() + r * size_t(n);
        keys.resize(size_t(n));
        for (int64_t i = 0; i < n; ++i) keys[size_t(i)] = total_key(row[i]);
        order_row(keys.data(), n, k, idx);
        // Values are read from the row rather than rebuilt from keys, so the output holds the
        // original bits, including the sign of zero.
        for (int64_t i = 0; i < k; ++i) vals.mutable_data<float>()[r * size_t(k) + size_t(i)] = row[idx[size_t(i)]];
      }
      std::copy(idx.begin(), idx.begin() + k, ip + r * size_t(k));
    }
  });
  return ValuesIndices{vals, inds};
}

}  // namespace

namespace cpu {
// Float rows follow the total order here too, so +NaN is picked ahead of +inf.
Result<ValuesIndices> topk(const Tensor& x, int64_t k) { return ordered(x, k, "topk"); }
}  // namespace cpu

namespace cpu {
Result<ValuesIndices> sort_descending(const Tensor& x) {
  if (!x.defined() || x.rank() < 1) return fail("sort: input needs at least one dimension");
  return ordered(x, x.dim(-1), "sort");
}
}  // namespace cpu

namespace cpu {
Result<Tensor> cumsum_last(const Tensor& x) {
  if (!x.defined() || x.rank() < 1) return fail("cumsum: input needs at least one dimension");
  int64_t n = x.dim(-1);
  int64_t rows = n == 0 ? 0 : x.numel() / n;
  if (is_int(x.dtype())) {
    VELKOR_TRY(xi, cpu::cast(x, DType::I64));
    VELKOR_TRY(out, Tensor::empty(DType::I64, x.shape()));
    const int64_t* p = xi.data<int64_t>();
    int64_t* y = out.mutable_data<int64_t>();
    for (int64_t r = 0; r < rows; ++r) {
      int64_t acc = 0;
      // The running total is stored after each addition, so [1, 2, 3] gives [1, 3, 6], and acc
      // restarts at 0 for the next row.
      for (int64_t i = 0; i < n; ++i) y[r * n + i] = acc += p[r * n + i];
    }
    return out;
  }
  VELKOR_TRY(xf, float_view(x, "cumsum"));
  VELKOR_TRY(out, Tensor::empty(DType::F32, x.shape()));
  const float* p = xf.data<float>();
  float* y = out.mutable_data<float>();
  worker_pool().parallel_for(size_t(rows), 16, [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) {
      float acc = 0.0f;
      for (int64_t i = 0; i < n; ++i) y[r * size_t(n) + size_t(i)] = acc += p[r * size_t(n) + size_t(i)];
    }
  });
  return out;
}
}  // namespace cpu

}  // namespace velkor::tensor

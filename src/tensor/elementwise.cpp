/*
 * Computes elementwise arithmetic, comparisons, masking, channel activations and type conversion
 * on the CPU. Operations that combine tensors first work out a common broadcast shape with
 * per-input strides, then allocate the output and let for_each walk it, handing a small lambda the
 * output index and the matching input offsets. Operations whose output has the input's shape skip
 * the geometry and loop over one flat index. Float work is brought to f32 by as_f32 before the
 * loop, while matching i64 or i32 operands keep integer arithmetic. Parallel tasks write separate
 * output positions, so the loops take no locks.
 */
#include "tensor/elementwise.h"
#include "tensor/cpu_ops.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/worker_pool.h"
#include "tensor/simd.h"

namespace velkor::tensor {
namespace {

// Broadcast geometry over rank-5 padded shapes.
struct Broadcast {
  // Output size per axis, aligned to the right: a [3, 4] result is held as 1, 1, 1, 3, 4.
  int64_t dims[kMaxRank];
  // The first index follows the order in which the inputs were passed to broadcast, so callers
  // must read their offsets in that same order.
  int64_t st[3][kMaxRank];  // element strides of up to three inputs (0: broadcast)
  // The result shape without the padding axes, used to allocate the output.
  Shape shape;
};

// Merges the input shapes from the trailing axis and records how far each input moves per output
// step. For [3, 1] and [4] the padded dims end in 3, 4; the first input gets strides 1, 0 there
// and the second 0, 1. A size of 1 yields to whatever the other inputs have, including 0, so 1
// against 0 gives an empty axis, while 0 against 3 fails.
Result<Broadcast> broadcast(std::initializer_list<const Tensor*> ins) {
  Broadcast b{};
  int rank = 0;
  for (const Tensor* t : ins) rank = std::max(rank, t->rank());
  for (int i = 0; i < kMaxRank; ++i) b.dims[i] = 1;
  for (const Tensor* t : ins) {
    for (int i = 0; i < t->rank(); ++i) {
      // Right alignment: axis 0 of a rank-2 tensor lands in slot 3 of the five.
      int j = kMaxRank - t->rank() + i;
      int64_t d = t->dim(i);
      // A slot still at 1 takes the size offered; once it holds another size, later inputs must
      // match it or be 1.
      if (b.dims[j] == 1) b.dims[j] = d;
      else if (d != 1 && d != b.dims[j]) {
        std::string shapes;
        for (const Tensor* u : ins) shapes += (shapes.empty() ? "" : " and ") + u->shape().to_string();
        return fail("shapes {} do not broadcast", shapes);
      }
    }
  }
  int k = 0;
  for (const Tensor* t : ins) {
    auto s = t->shape().strides();
    for (int i = 0; i < kMaxRank; ++i) b.st[k][i] = 0;
    for (int i = 0; i < t->rank(); ++i) {
      int j = kMaxRank - t->rank() + i;
      // Stride 0 makes a size-1 axis reread the same element however far the output index moves
      // along it.
      b.st[k][j] = t->dim(i) == 1 ? 0 : s[size_t(i)];
    }
    ++k;
  }
  // Drops the leading padding so the result has the rank of the widest input; if all inputs have
  // rank 0 the list is empty and the shape is a scalar.
  std::vector<int64_t> od(b.dims + kMaxRank - rank, b.dims + kMaxRank);
  b.shape = Shape(od);
  return b;
}

// Runs fn(out_index, in_offsets...) over all elements; rows of the last axis are
// split over the pool.
template <int N, typename F>
void for_each(const Broadcast& b, F&& fn) {
  // The last axis forms the inner loop and the product of the others gives the row count. An empty
  // leading axis makes rows 0, so the modulo by its size below is never reached; an empty last
  // axis leaves rows with nothing to do.
  int64_t inner = b.dims[kMaxRank - 1];
  int64_t rows = 1;
  for (int i = 0; i < kMaxRank - 1; ++i) rows *= b.dims[i];
  // Aims at about 32768 elements per task: rows of 100 elements give a grain of 327 rows, and rows
  // longer than 32768 give 1. The inner max avoids dividing by zero when the last axis is empty.
  size_t grain = size_t(std::max<int64_t>(1, (1 << 15) / std::max<int64_t>(inner, 1)));
  worker_pool().parallel_for(size_t(rows), grain, [&](size_t r0, size_t r1) {
    for (size_t r = r0; r < r1; ++r) {
      // Each row recovers its coordinates from its own number, so a task can start at any row
      // without state from the one before. With [3, 1] and [4], row 2 has index 2 on the axis of
      // size 3, giving offsets 2 and 0; column 1 then writes output 2 * 4 + 1 = 9 from elements 2
      // and 1.
      int64_t rem = int64_t(r);
      int64_t off[N] = {};
      for (int i = kMaxRank - 2; i >= 0; --i) {
        int64_t idx = rem % b.dims[i];
        rem /= b.dims[i];
        for (int k = 0; k < N; ++k) off[k] += idx * b.st[k][i];
      }
      // The output is dense and row-major, so its index needs no strides; only the inputs do.
      int64_t o = int64_t(r) * inner;
      for (int64_t c = 0; c < inner; ++c) {
        int64_t at[N];
        for (int k = 0; k < N; ++k) at[k] = off[k] + c * b.st[k][kMaxRank - 1];
        fn(o + c, at);
      }
    }
  });
}

// Float view: f32 tensors as is, other types widened to f32.
Result<Tensor> as_f32(const Tensor& x) {
  if (!x.defined()) return fail("undefined tensor");
  if (x.dtype() == DType::F32) return x;
  return cast(x, DType::F32);
}

// Applies one arithmetic op to a pair of values, in integer or float arithmetic depending on T.
template <typename T>
T apply(BinaryOp op, T a, T b) {
  switch (op) {
    case BinaryOp::Add: return a + b;
    case BinaryOp::Sub: return a - b;
    case BinaryOp::Mul: return a * b;
    case BinaryOp::Div:
      // Integer division by zero is undefined in C++, so it yields 0 here; the float branch
      // follows IEEE rules and gives infinity or NaN.
      if constexpr (std::is_integral_v<T>) return b == 0 ? T(0) : a / b;
      else return a / b;
    case BinaryOp::Max:
      // A comparison with NaN is false, so the plain ternary would return b and lose a NaN held in
      // a. Adding the two gives NaN whichever side it came from; Min does the same.
      if constexpr (std::is_floating_point_v<T>) { if (std::isnan(a) || std::isnan(b)) return a + b; }
      return a > b ? a : b;
    case BinaryOp::Min:
      if constexpr (std::is_floating_point_v<T>) { if (std::isnan(a) || std::isnan(b)) return a + b; }
      return a < b ? a : b;
  }
  return a;
}

// U8 and Bool do not count as integers here, so arithmetic on them takes the f32 path.
bool is_int(DType t) { return t == DType::I64 || t == DType::I32; }

float apply_unary(UnaryOp op, float x) {
  switch (op) {
    case UnaryOp::Neg: return -x;
    case UnaryOp::Sqrt: return std::sqrt(x);
    case UnaryOp::Exp: return std::exp(x);
    case UnaryOp::Log: return std::log(x);
    case UnaryOp::Sin: return std::sin(x);
    case UnaryOp::Cos: return std::cos(x);
    case UnaryOp::Square: return x * x;
    // For very negative x the exponential overflows to infinity and the quotient becomes zero: at
    // x = -100 exp(100) exceeds the f32 range, and 1 / inf is 0.
    case UnaryOp::Sigmoid: return 1.0f / (1.0f + std::exp(-x));
    case UnaryOp::Silu: return x / (1.0f + std::exp(-x));
    case UnaryOp::Rint: return std::nearbyint(x);  // default rounding mode: half to even
    case UnaryOp::Abs: return std::fabs(x);
    case UnaryOp::Tanh: return std::tanh(x);
  }
  return x;
}

// Float operands follow IEEE ordering: with a NaN on either side Ne is true and the other five are
// false.
template <typename T>
bool cmp(CompareOp op, T a, T b) {
  switch (op) {
    case CompareOp::Eq: return a == b;
    case CompareOp::Ne: return a != b;
    case CompareOp::Lt: return a < b;
    case CompareOp::Le: return a <= b;
    case CompareOp::Gt: return a > b;
    case CompareOp::Ge: return a >= b;
  }
  return false;
}

// Per-channel parameter access for prelu/snake.
struct Channels {
  // Element i belongs to channel (i / inner) % count, where inner is the number of elements below
  // the channel axis. The defaults of 1 map each element to channel 0.
  int64_t count = 1, inner = 1;
};
// Checks that the parameter count fits the channel axis and derives the divisor for the flat
// index. For [2, 3, 4] with axis 1, count is 3 and inner is 4, so element 17 gives 17 / 4 = 4 and
// 4 % 3 = 1, channel 1.
Result<Channels> channel_geometry(const Tensor& x, int axis_in, int64_t params, const char* op) {
  int axis = axis_in < 0 ? axis_in + x.rank() : axis_in;
  Channels c;
  // A single parameter applies to every element, so this returns before the axis is checked; a
  // rank-1 input with the default axis 1 is therefore accepted.
  if (params == 1) return c;
  if (axis < 0 || axis >= x.rank()) return fail("{}: channel axis {} out of range for {}", op, axis_in, x.shape().to_string());
  if (x.dim(axis) != params)
    return fail("{}: {} parameters for {} channels of {}", op, params, x.dim(axis), x.shape().to_string());
  c.count = params;
  for (int i = axis + 1; i < x.rank(); ++i) c.inner *= x.dim(i);
  return c;
}

}  // namespace

namespace cpu {
Result<Tensor> binary(BinaryOp op, const Tensor& a, const Tensor& b) {
  if (!a.defined() || !b.defined()) return fail("binary op on an undefined tensor");
  // Only two operands of the same type, i64 or i32, stay in integer arithmetic. A mixed i64 and
  // i32 pair falls through to the f32 path and gives an f32 result.
  if (is_int(a.dtype()) && a.dtype() == b.dtype()) {
    VELKOR_TRY(g, broadcast({&a, &b}));
    VELKOR_TRY(out, Tensor::empty(a.dtype(), g.shape));
    if (a.dtype() == DType::I64) {
      const int64_t *ap = a.data<int64_t>(), *bp = b.data<int64_t>();
      int64_t* y = out.mutable_data<int64_t>();
      for_each<2>(g, [&](int64_t o, const int64_t* at) { y[o] = apply(op, ap[at[0]], bp[at[1]]); });
    } else {
      const int32_t *ap = a.data<int32_t>(), *bp = b.data<int32_t>();
      int32_t* y = out.mutable_data<int32_t>();
      for_each<2>(g, [&](int64_t o, const int64_t* at) { y[o] = apply(op, ap[at[0]], bp[at[1]]); });
    }
    return out;
  }
  VELKOR_TRY(af, as_f32(a));
  VELKOR_TRY(bf, as_f32(b));
  VELKOR_TRY(g, broadcast({&af, &bf}));
  VELKOR_TRY(out, Tensor::empty(DType::F32, g.shape));
  const float *ap = af.data<float>(), *bp = bf.data<float>();
  float* y = out.mutable_data<float>();
  for_each<2>(g, [&](int64_t o, const int64_t* at) { y[o] = apply(op, ap[at[0]], bp[at[1]]); });
  return out;
}
}  // namespace cpu

namespace cpu {
Result<Tensor> binary_scalar(BinaryOp op, const Tensor& x, double s, bool scalar_first) {
  if (!x.defined()) return fail("binary op on an undefined tensor");
  if (is_int(x.dtype())) {
    // The scalar becomes a rank-0 tensor of x's own type, which satisfies the same-type test in
    // binary and keeps the result integer. Having no axes, it gets stride 0 everywhere and is
    // reread for each element.
    VELKOR_TRY(st, Tensor::full(x.dtype(), Shape{}, s));
    return scalar_first ? cpu::binary(op, st, x) : cpu::binary(op, x, st);
  }
  VELKOR_TRY(xf, as_f32(x));
  VELKOR_TRY(out, Tensor::empty(DType::F32, x.shape()));
  const float* xp = xf.data<float>();
  float* y = out.mutable_data<float>();
  float sv = float(s);
  worker_pool().parallel_for(size_t(x.numel()), 1 << 15, [&](size_t b, size_t e) {
    // Operand order matters for Sub and Div: with s = 1 and x = 4, Sub gives -3 when the scalar
    // comes first and 3 otherwise.
    for (size_t i = b; i < e; ++i) y[i] = scalar_first ? apply(op, sv, xp[i]) : apply(op, xp[i], sv);
  });
  return out;
}
}  // namespace cpu

namespace cpu {
Result<Tensor> unary(UnaryOp op, const Tensor& x) {
  // This also rejects an undefined x, so it must come before x.shape() is used.
  VELKOR_TRY(xf, as_f32(x));
  VELKOR_TRY(out, Tensor::empty(DType::F32, x.shape()));
  const float* xp = xf.data<float>();
  float* y = out.mutable_data<float>();
  worker_pool().parallel_for(size_t(x.numel()), 1 << 14, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) y[i] = apply_unary(op, xp[i]);
  });
  return out;
}
}  // namespace cpu

namespace cpu {
Result<Tensor> compare(CompareOp op, const Tensor& a, const Tensor& b) {
  if (!a.defined() || !b.defined()) return fail("compare on an undefined tensor");
  uint8_t* y = nullptr;
  // Without a float operand both sides are compared as i64, so large integers keep their exact
  // values and i32, U8 or Bool can be mixed freely.
  if (!is_float(a.dtype()) && !is_float(b.dtype())) {
    Tensor ai = a, bi = b;
    if (a.dtype() != DType::I64) { VELKOR_TRY(t, cpu::cast(a, DType::I64)); ai = t; }
    if (b.dtype() != DType::I64) { VELKOR_TRY(t, cpu::cast(b, DType::I64)); bi = t; }
    VELKOR_TRY(g, broadcast({&ai, &bi}));
    VELKOR_TRY(out, Tensor::empty(DType::Bool, g.shape));
    y = out.mutable_data<uint8_t>();
    const int64_t *ap = ai.data<int64_t>(), *bp = bi.data<int64_t>();
    for_each<2>(g, [&](int64_t o, const int64_t* at) { y[o] = cmp(op, ap[at[0]], bp[at[1]]); });
    return out;
  }
  // One float operand moves both sides to f32, which rounds large integers: an i64 16777217
  // becomes 16777216 and compares equal to 16777216.0.
  VELKOR_TRY(af, as_f32(a));
  VELKOR_TRY(bf, as_f32(b));
  VELKOR_TRY(g, broadcast({&af, &bf}));
  VELKOR_TRY(out, Tensor::empty(DType::Bool, g.shape));
  y = out.mutable_data<uint8_t>();
  const float *ap = af.data<float>(), *bp = bf.data<float>();
  for_each<2>(g, [&](int64_t o, const int64_t* at) { y[o] = cmp(op, ap[at[0]], bp[at[1]]); });
  return out;
}
}  // namespace cpu

namespace cpu {
Result<Tensor> compare_scalar(CompareOp op, const Tensor& x, double s) {
  if (!x.defined()) return fail("compare on an undefined tensor");
  // The scalar's type follows x, so compare stays on the f32 path for float tensors and on the i64
  // path for the rest.
  VELKOR_TRY(st, Tensor::full(is_float(x.dtype()) ? DType::F32 : DType::I64, Shape{}, s));
  return cpu::compare(op, x, st);
}
}  // namespace cpu

namespace cpu {
Result<Tensor> logical_and(const Tensor& a, const Tensor& b) {
  if (a.dtype() != DType::Bool || b.dtype() != DType::Bool) return fail("logical_and needs bool tensors");
  VELKOR_TRY(g, broadcast({&a, &b}));
  VELKOR_TRY(out, Tensor::empty(DType::Bool, g.shape));
  uint8_t* y = out.mutable_data<uint8_t>();
  const uint8_t *ap = a.data<uint8_t>(), *bp = b.data<uint8_t>();
  // Any nonzero byte counts as true, and the stored result is exactly 0 or 1.
  for_each<2>(g, [&](int64_t o, const int64_t* at) { y[o] = (ap[at[0]] != 0) && (bp[at[1]] != 0); });
  return out;
}
}  // namespace cpu

namespace cpu {
Result<Tensor> logical_not(const Tensor& x) {
  if (!x.defined() || x.dtype() != DType::Bool) return fail("logical_not needs a bool tensor");
  VELKOR_TRY(out, Tensor::empty(DType::Bool, x.shape()));
  const uint8_t* xp = x.data<uint8_t>();
  uint8_t* y = out.mutable_data<uint8_t>();
  for (int64_t i = 0; i < x.numel(); ++i) y[i] = xp[i] == 0;
  return out;
}
}  // namespace cpu

namespace cpu {
Result<Tensor> masked_fill(const Tensor& x, const Tensor& mask, double value) {
  if (!x.defined() || !mask.defined()) return fail("masked_fill on an undefined tensor");
  if (mask.dtype() != DType::Bool) return fail("masked_fill: mask must be bool, not {}", dtype_name(mask.dtype()));
  // The fill value must have x's type because where refuses branches that differ; as a rank-0
  // tensor it broadcasts to any shape.
  VELKOR_TRY(v, Tensor::full(x.dtype(), Shape{}, value));
  VELKOR_TRY(out, cpu::where(mask, v, x));
  // Broadcasting may also enlarge x, which a fill must not do: a [2, 3] mask on a [3] tensor gives
  // a [2, 3] result and is rejected here.
  if (out.shape() != x.shape())
    return fail("masked_fill: mask {} does not broadcast to {}", mask.shape().to_string(), x.shape().to_string());
  return out;
}
}  // namespace cpu

namespace cpu {
Result<Tensor> masked_select(const Tensor& x, const Tensor& mask) {
  if (!x.defined() || !mask.defined()) return fail("masked_select on an undefined tensor");
  if (mask.dtype() != DType::Bool) return fail("masked_select: mask must be bool, not {}", dtype_name(mask.dtype()));
  VELKOR_TRY(g, broadcast({&x, &mask}));
  // Requiring the common shape to equal x's means x is read by its plain flat index below; only
  // the mask needs strides, held in st[1] because it was passed second.
  if (g.shape != x.shape())
    return fail("masked_select: mask {} does not broadcast to {}", mask.shape().to_string(), x.shape().to_string());
  // Sequential: the output position of each element depends on all before it.
  std::vector<int64_t> picked;
  const uint8_t* mp = mask.data<uint8_t>();
  int64_t inner = g.dims[kMaxRank - 1];
  int64_t rows = x.numel() / std::max<int64_t>(inner, 1);
  for (int64_t r = 0; r < rows && inner > 0; ++r) {
    int64_t rem = r, off = 0;
    for (int i = kMaxRank - 2; i >= 0; --i) {
      off += (rem % g.dims[i]) * g.st[1][i];
      rem /= g.dims[i];
    }
    for (int64_t c = 0; c < inner; ++c)
      if (mp[off + c * g.st[1][kMaxRank - 1]]) picked.push_back(r * inner + c);
  }
  VELKOR_TRY(out, Tensor::empty(x.dtype(), Shape{int64_t(picked.size())}));
  size_t es = dtype_size(x.dtype());
  const char* xp = static_cast<const char*>(x.raw());
  char* y = static_cast<char*>(out.mutable_raw());
  // Copying raw bytes by element size serves every dtype with one loop.
  for (size_t i = 0; i < picked.size(); ++i) std::memcpy(y + i * es, xp + size_t(picked[i]) * es, es);
  return out;
}
}  // namespace cpu

namespace cpu {
Result<Tensor> where(const Tensor& cond, const Tensor& a, const Tensor& b) {
  if (!cond.defined() || !a.defined() || !b.defined()) return fail("where on an undefined tensor");
  if (cond.dtype() != DType::Bool) return fail("where: condition must be bool, not {}", dtype_name(cond.dtype()));
  if (a.dtype() != b.dtype())
    return fail("where: branches differ in type ({} and {})", dtype_name(a.dtype()), dtype_name(b.dtype()));
  VELKOR_TRY(g, broadcast({&cond, &a, &b}));
  VELKOR_TRY(out, Tensor::empty(a.dtype(), g.shape));
  const uint8_t* cp = cond.data<uint8_t>();
  size_t es = dtype_size(a.dtype());
  const char *ap = static_cast<const char*>(a.raw()), *bp = static_cast<const char*>(b.raw());
  char* y = static_cast<char*>(out.mutable_raw());
  for_each<3>(g, [&](int64_t o, const int64_t* at) {
    // The geometry counts in elements, so offsets are scaled by the element size to address bytes.
    // The offset order is cond, a, b, as passed to broadcast.
    std::memcpy(y + size_t(o) * es, cp[at[0]] ? ap + size_t(at[1]) * es : bp + size_t(at[2]) * es, es);
  });
  return out;
}
}  // namespace cpu

namespace cpu {
Result<Tensor> prelu(const Tensor& x, const Tensor& weight, int channel_axis) {
  if (!weight.defined() || !is_float(weight.dtype())) return fail("prelu: weight must be a float tensor");
  VELKOR_TRY(xf, as_f32(x));
  VELKOR_TRY(c, channel_geometry(xf, channel_axis, weight.numel(), "prelu"));
  // The weights are widened to f32 once, so the loop below does not depend on their stored type.
  std::vector<float> w(static_cast<size_t>(weight.numel()));
  simd::widen(weight.raw(), weight.dtype(), 0, w.data(), w.size());
  VELKOR_TRY(out, Tensor::empty(DType::F32, x.shape()));
  const float* xp = xf.data<float>();
  float* y = out.mutable_data<float>();
  worker_pool().parallel_for(size_t(x.numel()), 1 << 15, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      float a = w[size_t((int64_t(i) / c.inner) % c.count)];
      // NaN fails the >= test and goes through the multiplication, which keeps it NaN.
      y[i] = xp[i] >= 0.0f ? xp[i] : a * xp[i];
    }
  });
  return out;
}
}  // namespace cpu

namespace cpu {
Result<Tensor> snake(const Tensor& x, const Tensor& alpha, const Tensor& beta, int channel_axis) {
  if (!alpha.defined() || !is_float(alpha.dtype())) return fail("snake: alpha must be a float tensor");
  // With no beta given, alpha serves both as the frequency and as the divisor.
  const Tensor& bt = beta.defined() ? beta : alpha;
  if (!is_float(bt.dtype()) || bt.numel() != alpha.numel()) return fail("snake: beta does not match alpha");
  VELKOR_TRY(xf, as_f32(x));
  VELKOR_TRY(c, channel_geometry(xf, channel_axis, alpha.numel(), "snake"));
  std::vector<float> al(static_cast<size_t>(alpha.numel())), inv(static_cast<size_t>(alpha.numel()));
  simd::widen(alpha.raw(), alpha.dtype(), 0, al.data(), al.size());
  simd::widen(bt.raw(), bt.dtype(), 0, inv.data(), inv.size());
  // The reciprocals are taken once per channel so the loop only multiplies. The small term keeps a
  // beta of 0 finite: the factor is then about 1e9, and if alpha is 0 too, the sine is 0 and x
  // passes through unchanged.
  for (float& v : inv) v = 1.0f / (v + 1e-9f);
  VELKOR_TRY(out, Tensor::empty(DType::F32, x.shape()));
  const float* xp = xf.data<float>();
  float* y = out.mutable_data<float>();
  worker_pool().parallel_for(size_t(x.numel()), 1 << 14, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      size_t ch = size_t((int64_t(i) / c.inner) % c.count);
      float s = std::sin(al[ch] * xp[i]);
      y[i] = xp[i] + inv[ch] * (s * s);
    }
  });
  return out;
}
}  // namespace cpu

namespace cpu {
// Converts element by element in parallel after two shortcuts: an equal type is cloned, and float
// to f32 goes through simd::widen. The rest splits in two: float sources and non-float targets go
// through double, integer to float goes through int64_t.
Result<Tensor> cast(const Tensor& x, DType to) {
  if (!x.defined()) return fail("cast of an undefined tensor");
  if (x.dtype() == to) return x.clone();
  VELKOR_TRY(out, Tensor::empty(to, x.shape()));
  size_t n = size_t(x.numel());
  void* y = out.mutable_raw();
  const void* xp = x.raw();
  DType from = x.dtype();
  // Float to float without a detour where possible.
  if (to == DType::F32 && is_float(from)) {
    simd::widen(xp, from, 0, static_cast<float*>(y), n);
    return out;
  }
  worker_pool().parallel_for(n, 1 << 15, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      if (is_float(from) || !is_float(to)) {
        // via double (exact for every float source and for integers up to 2^53)
        double v;
        switch (from) {
          case DType::I64: v = double(static_cast<const int64_t*>(xp)[i]); break;
          case DType::I32: v = static_cast<const int32_t*>(xp)[i]; break;
          case DType::U8: case DType::Bool: v = static_cast<const uint8_t*>(xp)[i]; break;
          default: v = simd::load_any(xp, from, i);
        }
        switch (to) {
          case DType::F32: static_cast<float*>(y)[i] = float(v); break;
          case DType::F16: static_cast<uint16_t*>(y)[i] = f32_to_f16(float(v)); break;
          case DType::BF16: static_cast<uint16_t*>(y)[i] = f32_to_bf16(float(v)); break;
          case DType::I64:
            if (from == DType::I64) static_cast<int64_t*>(y)[i] = static_cast<const int64_t*>(xp)[i];
            else static_cast<int64_t*>(y)[i] = std::isfinite(v) ? int64_t(std::trunc(std::clamp(v, -9.2e18, 9.2e18))) : 0;
            break;
          // Both i32 limits are exact in double, so this saturates at them: 3e9 becomes 2147483647
          // and -2.7 becomes -2.
          case DType::I32: static_cast<int32_t*>(y)[i] = std::isfinite(v) ? int32_t(std::trunc(std::clamp(v, -2147483648.0, 2147483647.0))) : 0; break;
          // Unlike i32, U8 wraps: the value goes through int64_t and keeps its low 8 bits, so 300
          // becomes 44 and -1 becomes 255. The clamp only keeps the int64_t step in range.
          case DType::U8: static_cast<uint8_t*>(y)[i] = std::isfinite(v) ? uint8_t(int64_t(std::trunc(std::clamp(v, -1e18, 1e18)))) : 0; break;
          // Any nonzero value is true, including 0.5 and NaN, since NaN != 0.0 holds.
          case DType::Bool: static_cast<uint8_t*>(y)[i] = v != 0.0; break;
        }
      } else {  // integer to float
        // Going straight from int64_t to f32 rounds once. Through double, 2^60 + 2^36 + 1 would
        // first lose its last 1, land on a tie and round down to 2^60, where the direct conversion
        // gives 2^60 + 2^37.
        int64_t v;
        switch (from) {
          case DType::I64: v = static_cast<const int64_t*>(xp)[i]; break;
          case DType::I32: v = static_cast<const int32_t*>(xp)[i]; break;
          default: v = static_cast<const uint8_t*>(xp)[i];
        }
        switch (to) {
          case DType::F32: static_cast<float*>(y)[i] = float(v); break;
          case DType::F16: static_cast<uint16_t*>(y)[i] = f32_to_f16(float(v)); break;
          default: static_cast<uint16_t*>(y)[i] = f32_to_bf16(float(v)); break;
        }
      }
    }
  });
  return out;
}
}  // namespace cpu

namespace cpu {
Status add_into(Tensor& dst, const Tensor& src) {
  if (!dst.defined() || !src.defined() || dst.dtype() != DType::F32 || src.dtype() != DType::F32)
    return fail("add_into needs f32 tensors");
  if (!dst.writable()) return fail("add_into: destination is read-only");
  // There is no broadcasting here: the sum is written into dst's own storage, so the shapes must
  // be equal.
  if (dst.shape() != src.shape())
    return fail("add_into: shapes {} and {} differ", dst.shape().to_string(), src.shape().to_string());
  float* y = dst.mutable_data<float>();
  const float* x = src.data<float>();
  worker_pool().parallel_for(size_t(dst.numel()), 1 << 15, [&](size_t b, size_t e) {
    // Each task reads and writes only its own index range, so the in-place update needs no
    // temporary buffer.
    for (size_t i = b; i < e; ++i) y[i] += x[i];
  });
  return ok();
}
}  // namespace cpu

}  // namespace velkor::tensor

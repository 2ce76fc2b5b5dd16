/*
 * Rearranges, cuts, joins and indexes tensors by copying raw bytes, so most operations here work
 * on any element type. An axis is first normalised to a non-negative number, then the tensor is
 * usually viewed as outer rows, the chosen axis and a contiguous inner block, which turns the work
 * into block copies at computed offsets. Concat, pad and repeat allocate the result and fill it
 * through assign_slice, while chunk is built on slice and transpose on permute. Only assign_slice
 * and move_slice write into a tensor the caller already owns. Unsqueeze and squeeze change just
 * the shape, through reshape.
 */
#include "tensor/shape_ops.h"
#include "tensor/cpu_ops.h"

#include <algorithm>
#include <cstring>

#include "common/worker_pool.h"

namespace velkor::tensor {
namespace {

// Negative axes count from the end. The extra argument widens the valid range for results that
// gain an axis: with rank 2 and extra = 1, axis −1 becomes 2, the position after the last existing
// axis.
Result<int> norm_axis(const Tensor& x, int axis, const char* op, int extra = 0) {
  int r = x.rank() + extra;
  int a = axis < 0 ? axis + r : axis;
  if (a < 0 || a >= r) return fail("{}: axis {} out of range for {}", op, axis, x.shape().to_string());
  return a;
}

// x viewed as [outer, dim(axis), inner] (inner in bytes).
struct Split3 {
  int64_t outer, mid, inner_bytes;
};
// For an f32 tensor [2, 3, 4] and axis 1 this gives outer 2, mid 3 and inner_bytes 16, so the
// block at outer o and axis position m starts at byte (o · 3 + m) · 16. The axis must already be
// normalised.
Split3 split3(const Tensor& x, int axis) {
  Split3 s{1, x.dim(axis), int64_t(dtype_size(x.dtype()))};
  for (int i = 0; i < axis; ++i) s.outer *= x.dim(i);
  for (int i = axis + 1; i < x.rank(); ++i) s.inner_bytes *= x.dim(i);
  return s;
}

Shape with_dim(const Shape& s, int axis, int64_t d) {
  Shape o = s;
  o[axis] = d;
  return o;
}

// Checks the whole index up front, so callers can copy afterwards without bounds tests. Negative
// entries do not count from the end: they are errors, or become 0 when clamping.
Result<std::vector<int64_t>> indices_of(const Tensor& index, int64_t dim, bool clamp, const char* op) {
  if (!index.defined() || (index.dtype() != DType::I64 && index.dtype() != DType::I32))
    return fail("{}: index must be i64 or i32", op);
  std::vector<int64_t> idx = index.to_i64_vector();
  for (auto& i : idx) {
    if (i < 0 || i >= dim) {
      // Clamping cannot help when the axis is empty, since no valid position exists. With size 5,
      // clamping turns −2 into 0 and 7 into 4.
      if (!clamp || dim == 0) return fail("{}: index {} out of range for size {}", op, i, dim);
      i = std::clamp<int64_t>(i, 0, dim - 1);
    }
  }
  return idx;
}

// T only supplies the element width, so any type of that size can be copied as plain bits. Both
// off and stride count elements, not bytes.
template <typename T>
void strided_copy(char* dst, const char* src, int64_t off, int64_t stride, int64_t n) {
  T* d = reinterpret_cast<T*>(dst);
  const T* sp = reinterpret_cast<const T*>(src) + off;
  for (int64_t c = 0; c < n; ++c) d[c] = sp[c * stride];
}

}  // namespace

namespace cpu {
// Output axis i takes its size and stride from input axis perm[i]. The result is built one
// innermost row at a time, with each row's source offset worked out from its number alone, so rows
// can be filled in any order and in parallel.
Result<Tensor> permute(const Tensor& x, std::span<const int> perm) {
  if (!x.defined()) return fail("permute of an undefined tensor");
  int r = x.rank();
  if (int(perm.size()) != r) return fail("permute: {} axes given for rank {}", perm.size(), r);
  bool seen[kMaxRank] = {};
  int p[kMaxRank] = {};
  for (int i = 0; i < r; ++i) {
    int a = perm[size_t(i)] < 0 ? perm[size_t(i)] + r : perm[size_t(i)];
    // With r entries, all in range and none repeated, the list must be a full permutation.
    if (a < 0 || a >= r || seen[a]) return fail("permute: invalid axis order");
    seen[a] = true;
    p[i] = a;
  }
  std::vector<int64_t> od(static_cast<size_t>(r));
  for (int i = 0; i < r; ++i) od[size_t(i)] = x.dim(p[i]);
  VELKOR_TRY(shape, Shape::make(od));
  VELKOR_TRY(out, Tensor::empty(x.dtype(), shape));
  auto xs = x.shape().strides();
  // source stride of each output axis, padded to rank 5
  int64_t dims[kMaxRank], st[kMaxRank];
  // Unused leading axes get size 1 and stride 0, so they add nothing to an offset and the loop
  // below can run over a fixed number of axes.
  for (int i = 0; i < kMaxRank; ++i) { dims[i] = 1; st[i] = 0; }
  for (int i = 0; i < r; ++i) {
    dims[kMaxRank - r + i] = od[size_t(i)];
    st[kMaxRank - r + i] = xs[size_t(p[i])];
  }
  size_t es = dtype_size(x.dtype());
  const char* src = static_cast<const char*>(x.raw());
  char* dst = static_cast<char*>(out.mutable_raw());
  int64_t inner = dims[kMaxRank - 1];
  // If an outer axis is empty, rows is 0 and no row is decoded, so the remainders below never
  // divide by zero.
  int64_t rows = out.numel() / std::max<int64_t>(inner, 1);
  if (inner == 0) return out;
  worker_pool().parallel_for(size_t(rows), 64, [&](size_t b, size_t e) {
    for (size_t row = b; row < e; ++row) {
      int64_t rem = int64_t(row), off = 0;
      // Peels the row number into coordinates from the second-last axis outwards. Transposing [2,
      // 3] gives [3, 2] with source strides 1 and 3: row 2 starts at offset 2, and its two
      // elements come from offsets 2 and 5.
      for (int i = kMaxRank - 2; i >= 0; --i) {
        off += (rem % dims[i]) * st[i];
        rem /= dims[i];
      }
      char* d = dst + row * size_t(inner) * es;
      int64_t s = st[kMaxRank - 1];
      // Stride 1 means the innermost output axis is contiguous in the source, so the row is one
      // copy. Otherwise elements are picked one by one, with typed loops for 2, 4 and 8 bytes and
      // a memcpy for other sizes.
      if (s == 1) std::memcpy(d, src + size_t(off) * es, size_t(inner) * es);
      else if (es == 4) strided_copy<uint32_t>(d, src, off, s, inner);
      else if (es == 2) strided_copy<uint16_t>(d, src, off, s, inner);
      else if (es == 8) strided_copy<uint64_t>(d, src, off, s, inner);
      else
        for (int64_t c = 0; c < inner; ++c) std::memcpy(d + size_t(c) * es, src + size_t(off + c * s) * es, es);
    }
  });
  return out;
}
}  // namespace cpu

Result<Tensor> transpose(const Tensor& x, int a, int b) {
  VELKOR_TRY(aa, norm_axis(x, a, "transpose"));
  VELKOR_TRY(bb, norm_axis(x, b, "transpose"));
  int perm[kMaxRank];
  // Starts from the identity order and swaps two entries, so equal axes leave the order unchanged.
  for (int i = 0; i < x.rank(); ++i) perm[i] = i;
  std::swap(perm[aa], perm[bb]);
  return permute(x, std::span<const int>(perm, size_t(x.rank())));
}

namespace cpu {
Result<Tensor> slice(const Tensor& x, int axis_in, int64_t start, int64_t end, int64_t step) {
  if (!x.defined()) return fail("slice of an undefined tensor");
  VELKOR_TRY(axis, norm_axis(x, axis_in, "slice"));
  int64_t d = x.dim(axis);
  if (step < 1) return fail("slice: step must be positive, got {}", step);
  // Bounds are strict: a negative start or an end past the axis is an error and is not wrapped or
  // clipped. An empty range with start equal to end is allowed.
  if (start < 0 || end < start || end > d)
    return fail("slice: range [{}, {}) out of bounds for size {} of {}", start, end, d, x.shape().to_string());
  // Rounds up so that a partial last step still counts: start 1, end 8 and step 3 give (7 + 2) / 3
  // = 3 positions, namely 1, 4 and 7.
  int64_t n = (end - start + step - 1) / step;
  VELKOR_TRY(out, Tensor::empty(x.dtype(), with_dim(x.shape(), axis, n)));
  Split3 s = split3(x, axis);
  const char* src = static_cast<const char*>(x.raw());
  char* dst = static_cast<char*>(out.mutable_raw());
  for (int64_t o = 0; o < s.outer; ++o)
    for (int64_t i = 0; i < n; ++i)
      std::memcpy(dst + size_t((o * n + i) * s.inner_bytes), src + size_t((o * d + start + i * step) * s.inner_bytes),
                  size_t(s.inner_bytes));
  return out;
}
}  // namespace cpu

Result<std::vector<Tensor>> chunk(const Tensor& x, int chunks, int axis_in) {
  if (!x.defined()) return fail("chunk of an undefined tensor");
  if (chunks < 1) return fail("chunk: need at least one chunk");
  VELKOR_TRY(axis, norm_axis(x, axis_in, "chunk"));
  int64_t d = x.dim(axis);
  // Rounds up, so the last chunk may be shorter and there may be fewer chunks than asked for: size
  // 10 in 4 gives 3, 3, 3, 1, but size 5 in 4 gives only 2, 2, 1.
  int64_t per = (d + chunks - 1) / chunks;
  std::vector<Tensor> out;
  // Reached only when the axis is empty. The loop below would then produce nothing, so the input
  // itself is returned as the single chunk.
  if (per == 0) {
    out.push_back(x);
    return out;
  }
  for (int64_t b = 0; b < d; b += per) {
    VELKOR_TRY(t, slice(x, axis, b, std::min(d, b + per)));
    out.push_back(std::move(t));
  }
  return out;
}

namespace cpu {
Result<Tensor> concat(std::span<const Tensor> parts, int axis_in) {
  if (parts.empty()) return fail("concat of no tensors");
  const Tensor& f = parts[0];
  if (!f.defined()) return fail("concat of an undefined tensor");
  VELKOR_TRY(axis, norm_axis(f, axis_in, "concat"));
  int64_t total = 0;
  // A first pass checks every part against the first one and adds up the axis sizes, so nothing is
  // allocated for parts that do not fit together.
  for (const Tensor& p : parts) {
    if (!p.defined() || p.dtype() != f.dtype() || p.rank() != f.rank())
      return fail("concat: parts differ in type or rank");
    for (int i = 0; i < f.rank(); ++i)
      if (i != axis && p.dim(i) != f.dim(i))
        return fail("concat: shapes {} and {} differ outside axis {}", f.shape().to_string(), p.shape().to_string(), axis);
    total += p.dim(axis);
  }
  VELKOR_TRY(out, Tensor::empty(f.dtype(), with_dim(f.shape(), axis, total)));
  // Holds where the next part starts along the axis: parts of size 2 and 3 go to offsets 0 and 2
  // of a result of size 5.
  int64_t off = 0;
  for (const Tensor& p : parts) {
    VELKOR_CHECK(cpu::assign_slice(out, axis, off, p));
    off += p.dim(axis);
  }
  return out;
}
}  // namespace cpu

namespace cpu {
Result<Tensor> pad(const Tensor& x, int axis_in, int64_t before, int64_t after, double value) {
  if (!x.defined()) return fail("pad of an undefined tensor");
  VELKOR_TRY(axis, norm_axis(x, axis_in, "pad"));
  if (before < 0 || after < 0) return fail("pad: negative padding");
  // The whole result is filled with the padding value first, and x then overwrites the middle
  // starting at position before.
  VELKOR_TRY(out, Tensor::full(x.dtype(), with_dim(x.shape(), axis, x.dim(axis) + before + after), value));
  VELKOR_CHECK(cpu::assign_slice(out, axis, before, x));
  return out;
}
}  // namespace cpu

namespace cpu {
Result<Tensor> repeat(const Tensor& x, int axis_in, int64_t times) {
  if (!x.defined()) return fail("repeat of an undefined tensor");
  VELKOR_TRY(axis, norm_axis(x, axis_in, "repeat"));
  if (times < 0) return fail("repeat: negative count");
  int64_t d = x.dim(axis);
  VELKOR_TRY(out, Tensor::empty(x.dtype(), with_dim(x.shape(), axis, d * times)));
  // Repeats the axis as a whole, so [a, b] twice gives [a, b, a, b]. A count of 0 skips the loop
  // and returns an empty axis.
  for (int64_t t = 0; t < times; ++t) VELKOR_CHECK(cpu::assign_slice(out, axis, t * d, x));
  return out;
}
}  // namespace cpu

namespace cpu {
Result<Tensor> repeat_interleave(const Tensor& x, int axis_in, int64_t times) {
  if (!x.defined()) return fail("repeat_interleave of an undefined tensor");
  VELKOR_TRY(axis, norm_axis(x, axis_in, "repeat_interleave"));
  if (times < 0) return fail("repeat_interleave: negative count");
  int64_t d = x.dim(axis);
  VELKOR_TRY(out, Tensor::empty(x.dtype(), with_dim(x.shape(), axis, d * times)));
  Split3 s = split3(x, axis);
  const char* src = static_cast<const char*>(x.raw());
  char* dst = static_cast<char*>(out.mutable_raw());
  // Copies of one position sit next to each other, so [a, b] twice gives [a, a, b, b]. With d = 3
  // and times = 2, outer row 1, position 2, copy 1 goes to block (1 · 3 + 2) · 2 + 1 = 11, the
  // last of two rows of six.
  for (int64_t o = 0; o < s.outer; ++o)
    for (int64_t i = 0; i < d; ++i)
      for (int64_t t = 0; t < times; ++t)
        std::memcpy(dst + size_t(((o * d + i) * times + t) * s.inner_bytes), src + size_t((o * d + i) * s.inner_bytes),
                    size_t(s.inner_bytes));
  return out;
}
}  // namespace cpu

namespace cpu {
Result<Tensor> index_select(const Tensor& x, int axis_in, const Tensor& index, bool clamp) {
  if (!x.defined()) return fail("index_select of an undefined tensor");
  VELKOR_TRY(axis, norm_axis(x, axis_in, "index_select"));
  if (index.rank() != 1) return fail("index_select: index must be 1-D");
  VELKOR_TRY(idx, indices_of(index, x.dim(axis), clamp, "index_select"));
  int64_t n = int64_t(idx.size());
  VELKOR_TRY(out, Tensor::empty(x.dtype(), with_dim(x.shape(), axis, n)));
  Split3 s = split3(x, axis);
  const char* src = static_cast<const char*>(x.raw());
  char* dst = static_cast<char*>(out.mutable_raw());
  // Blocks are numbered across all outer rows, so the work can be divided even when outer is 1.
  // With n = 3, block 4 is outer row 1, index entry 1. An empty index gives a count of 0, so the
  // division by n is not reached.
  worker_pool().parallel_for(size_t(s.outer * n), 16, [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) {
      int64_t o = int64_t(r) / n, i = int64_t(r) % n;
      std::memcpy(dst + r * size_t(s.inner_bytes), src + size_t((o * s.mid + idx[size_t(i)]) * s.inner_bytes),
                  size_t(s.inner_bytes));
    }
  });
  return out;
}
}  // namespace cpu

namespace cpu {
// Each output element keeps its own coordinates except along the axis, where the index value at
// that place is used instead. The output therefore has the shape of the index, which may be
// smaller than x on the other axes but not larger.
Result<Tensor> gather(const Tensor& x, int axis_in, const Tensor& index, bool clamp) {
  if (!x.defined()) return fail("gather of an undefined tensor");
  VELKOR_TRY(axis, norm_axis(x, axis_in, "gather"));
  if (index.rank() != x.rank()) return fail("gather: index rank {} differs from {}", index.rank(), x.rank());
  for (int i = 0; i < x.rank(); ++i)
    if (i != axis && index.dim(i) > x.dim(i))
      return fail("gather: index {} exceeds {} outside the axis", index.shape().to_string(), x.shape().to_string());
  VELKOR_TRY(idx, indices_of(index, x.dim(axis), clamp, "gather"));
  VELKOR_TRY(out, Tensor::empty(x.dtype(), index.shape()));
  auto xs = x.shape().strides();
  size_t es = dtype_size(x.dtype());
  const char* src = static_cast<const char*>(x.raw());
  char* dst = static_cast<char*>(out.mutable_raw());
  int r = x.rank();
  for (size_t flat = 0; flat < idx.size(); ++flat) {
    int64_t rem = int64_t(flat), off = 0;
    // Coordinates are decoded with the index's sizes but weighted with x's strides. For x [2, 3],
    // index [2, 2] and axis 1, flat 3 is coordinate (1, 1); if the index holds 2 there, the source
    // offset is 2 + 1 · 3 = 5.
    for (int i = r - 1; i >= 0; --i) {
      int64_t c = rem % index.dim(i);
      rem /= index.dim(i);
      off += (i == axis ? idx[flat] : c) * xs[size_t(i)];
    }
    std::memcpy(dst + flat * es, src + size_t(off) * es, es);
  }
  return out;
}
}  // namespace cpu

namespace cpu {
// Overwrites positions start to start + n of the axis in dst and leaves the rest alone. Types must
// match exactly because bytes are copied without conversion, and all checks come before the first
// write, so a failure leaves dst unchanged.
Status assign_slice(Tensor& dst, int axis_in, int64_t start, const Tensor& src) {
  if (!dst.defined() || !src.defined()) return fail("assign_slice: undefined tensor");
  if (!dst.writable()) return fail("assign_slice: destination is read-only");
  if (dst.dtype() != src.dtype())
    return fail("assign_slice: types differ ({} into {})", dtype_name(src.dtype()), dtype_name(dst.dtype()));
  VELKOR_TRY(axis, norm_axis(dst, axis_in, "assign_slice"));
  if (src.rank() != dst.rank()) return fail("assign_slice: ranks differ");
  for (int i = 0; i < dst.rank(); ++i)
    if (i != axis && src.dim(i) != dst.dim(i))
      return fail("assign_slice: {} does not fit {} outside axis {}", src.shape().to_string(), dst.shape().to_string(), axis);
  int64_t n = src.dim(axis);
  if (start < 0 || start + n > dst.dim(axis))
    return fail("assign_slice: [{}, {}) exceeds size {} of {}", start, start + n, dst.dim(axis), dst.shape().to_string());
  Split3 s = split3(dst, axis);
  const char* sp = static_cast<const char*>(src.raw());
  char* dp = static_cast<char*>(dst.mutable_raw());
  size_t block = size_t(n * s.inner_bytes);
  // Source rows are packed one block after another, while destination rows are a full axis apart.
  // memcpy requires that src and dst do not overlap in memory; shifting data within one tensor is
  // the job of move_slice.
  for (int64_t o = 0; o < s.outer; ++o)
    std::memcpy(dp + size_t((o * s.mid + start) * s.inner_bytes), sp + size_t(o) * block, block);
  return ok();
}
}  // namespace cpu

namespace cpu {
// Shifts a range along the axis inside one tensor. With size 8, from 2, to 0 and length 6,
// positions 2 to 7 land on 0 to 5, and positions 6 and 7 keep their old contents.
Status move_slice(Tensor& dst, int axis_in, int64_t from, int64_t to, int64_t length) {
  if (!dst.defined() || !dst.writable()) return fail("move_slice: destination is undefined or read-only");
  VELKOR_TRY(axis, norm_axis(dst, axis_in, "move_slice"));
  int64_t d = dst.dim(axis);
  if (length < 0 || from < 0 || to < 0 || from + length > d || to + length > d)
    return fail("move_slice: ranges out of bounds for size {}", d);
  Split3 s = split3(dst, axis);
  char* dp = static_cast<char*>(dst.mutable_raw());
  // Outer rows are disjoint: large shifts (a full key-value cache) run on the pool.
  size_t bytes = size_t(length * s.inner_bytes);
  // The second argument is the number of rows that make up about 1 MiB: 16 for rows of 64 KiB and
  // at least 1 for larger ones. The inner max covers a length of 0.
  worker_pool().parallel_for(size_t(s.outer), std::max<size_t>(1, (size_t(1) << 20) / std::max<size_t>(bytes, 1)),
                             [&](size_t b, size_t e) {
    // The two ranges may overlap within a row, which memmove handles and memcpy does not.
    for (size_t o = b; o < e; ++o)
      std::memmove(dp + size_t((int64_t(o) * d + to) * s.inner_bytes), dp + size_t((int64_t(o) * d + from) * s.inner_bytes),
                   bytes);
  });
  return ok();
}
}  // namespace cpu

Result<Tensor> arange(int64_t start, int64_t end, int64_t step) {
  if (step == 0) return fail("arange: step 0");
  int64_t n = 0;
  // Both counts round up and exclude the end: 0 to 7 by 3 gives 0, 3, 6, and 5 to 0 by −2 gives (5
  // + 2 − 1) / 2 = 3 values, 5, 3, 1. A step pointing away from the end leaves n at 0 and returns
  // an empty tensor.
  if (step > 0 && end > start) n = (end - start + step - 1) / step;
  if (step < 0 && end < start) n = (start - end - step - 1) / -step;
  VELKOR_TRY(out, Tensor::empty(DType::I64, Shape{n}));
  int64_t* y = out.mutable_data<int64_t>();
  for (int64_t i = 0; i < n; ++i) y[i] = start + i * step;
  return out;
}

Result<Tensor> unsqueeze(const Tensor& x, int axis_in) {
  if (!x.defined()) return fail("unsqueeze of an undefined tensor");
  // The extra position lets the new axis go after the last one: [3, 4] with axis −1 becomes [3, 4,
  // 1].
  VELKOR_TRY(axis, norm_axis(x, axis_in, "unsqueeze", 1));
  std::vector<int64_t> d = x.shape().to_vector();
  d.insert(d.begin() + axis, 1);
  VELKOR_TRY(s, Shape::make(d));
  return x.reshape(s);
}

Result<Tensor> squeeze(const Tensor& x, int axis_in) {
  if (!x.defined()) return fail("squeeze of an undefined tensor");
  VELKOR_TRY(axis, norm_axis(x, axis_in, "squeeze"));
  // An axis of another size is an error rather than being left alone, since removing it would
  // change the element count that reshape has to preserve.
  if (x.dim(axis) != 1) return fail("squeeze: axis {} has size {}", axis, x.dim(axis));
  std::vector<int64_t> d = x.shape().to_vector();
  d.erase(d.begin() + axis);
  VELKOR_TRY(s, Shape::make(d));
  return x.reshape(s);
}

}  // namespace velkor::tensor

/*
 * Runs tensor operations on device buffers by checking shapes on the host, allocating an output
 * and sending compute dispatches to a Context. A typical call goes through empty for the output,
 * bind for aligned buffer ranges plus the element shift left inside them, and launch for the
 * pipeline and the dispatch. Permute, slice, concat, expand, repeat and cast become strided_copy
 * calls; arithmetic and comparisons meet in binary_impl, and reductions, softmax and norms in
 * rows_impl. reshape and rows make views that share the buffer. Errors come back as Result or
 * Status, and zero-element work returns before a dispatch.
 */
#include "tensor/vulkan/ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tensor/vulkan/ops_internal.h"

namespace velkor::tensor::vulkan {

// ---- DTensor ----------------------------------------------------------------------------

Result<DTensor> DTensor::reshape(const Shape& s) const {
  // Keeps the storage and changes only the shape. One -1 is solved from the other sizes: 12
  // elements to {3, -1} gives 12 / 3 = 4. For {5, -1} the division yields 2, and the count check
  // below refuses 10 against 12.
  std::vector<int64_t> d = s.to_vector();
  int64_t known = 1;
  int free_axis = -1;
  for (size_t i = 0; i < d.size(); ++i) {
    if (d[i] == -1) {
      if (free_axis >= 0) return fail("reshape: more than one -1");
      free_axis = int(i);
    } else {
      known *= d[i];
    }
  }
  // With a 0 among the known sizes there is nothing to divide by; the free axis becomes 0, which
  // fits only an empty tensor.
  if (free_axis >= 0) d[size_t(free_axis)] = known == 0 ? 0 : numel() / known;
  VELKOR_TRY(shape2, Shape::make(d));
  if (shape2.numel() != numel())
    return fail("reshape: {} does not fit {}", s.to_string(), shape.to_string());
  DTensor t = *this;
  t.shape = shape2;
  return t;
}

// A view on the same buffer, made without a copy: on an 8 x 4 f32 tensor, rows(2, 5) has shape 3 x
// 4 and moves offset by 2 * 16 = 32 bytes. Only axis 0 can be cut this way, because its rows are
// contiguous.
Result<DTensor> DTensor::rows(int64_t begin, int64_t end) const {
  if (rank() < 1 || begin < 0 || end < begin || end > dim(0)) return fail("rows: range out of bounds");
  DTensor t = *this;
  t.shape[0] = end - begin;
  t.offset += uint64_t(begin) * (dim(0) ? nbytes() / uint64_t(dim(0)) : 0);
  return t;
}

namespace detail {

// Vulkan takes storage buffer offsets only at multiples of the device's alignment, so the binding
// starts at or before the wanted element and the shader adds shift, counted in elements. For f32
// with align 64, first 10, count 5 and no other offsets: abs = 40, start = 0, shift = 10 elements,
// range = 60 bytes.
Result<Bound> bind(Context& ctx, const DTensor& t, uint64_t first, uint64_t count) {
  const uint64_t es = dtype_size(t.dtype);
  const uint64_t align = ctx.limits().storage_offset_align;
  // In bytes: the buffer's place in the underlying buffer object, then the tensor's place in the
  // buffer, then the first element.
  uint64_t abs = t.buf->offset + t.offset + first * es;
  uint64_t start = abs / align * align;
  uint64_t shift = abs - start;
  if (shift % es) return fail("tensor storage is not aligned to its element size");
  // Rounded up to whole 32-bit words, at least one: three 2-byte elements without a shift need 8
  // bytes, not 6.
  uint64_t range = std::max<uint64_t>((shift + count * es + 3) / 4 * 4, 4);
  if (range > ctx.limits().max_storage_range)
    return fail("a tensor of {} bytes exceeds the device's largest storage binding ({} bytes)",
                count * es, ctx.limits().max_storage_range);
  // The rounding may step past the end of this buffer's own region, so the range is cut back to
  // it.
  if (start + range > t.buf->offset + t.buf->size) range = t.buf->offset + t.buf->size - start;
  return Bound{BufferRange{t.buf->buffer, start, range}, uint32_t(shift / es)};
}

Result<Bound> bind_all(Context& ctx, const DTensor& t) { return bind(ctx, t, 0, uint64_t(t.numel())); }

// The most bytes bind_weight accepts for one piece. With texel weights the texel count limits it
// too, at four bytes a texel and rounded down to a multiple of 256 bytes.
uint64_t weight_binding_bytes(Context& ctx) {
  uint64_t r = ctx.limits().max_storage_range;
  if (ctx.limits().texel_weights) r = std::min(r, ctx.limits().max_texel_elements * 4 / 256 * 256);
  return r;
}

// Like bind, but marks the range as texel when the device limits ask for it; launch turns that
// mark into a bit of the pipeline's texel mask.
Result<Bound> bind_weight(Context& ctx, const DTensor& t, uint64_t first, uint64_t count) {
  VELKOR_TRY(b, bind(ctx, t, first, count));
  if (ctx.limits().texel_weights) {
    if (b.range.range > weight_binding_bytes(ctx)) return fail("a weight piece exceeds one texel binding");
    b.range.texel = true;
  }
  return b;
}

// Fills a binding for which there is no tensor. The caller has to keep holder until the launch,
// because the returned range points into its buffer. Nothing is written to it, so the shader must
// learn from a constant or flag not to use the contents.
Result<Bound> bind_dummy(Context& ctx, DTensor& holder) {
  VELKOR_TRY(d, empty(ctx, DType::F32, Shape{64}));
  holder = d;
  return bind_all(ctx, holder);
}

Result<Bound> bind_or_dummy(Context& ctx, const DTensor& t, DTensor& holder) {
  if (t.defined() && t.numel() > 0) return bind_all(ctx, t);
  return bind_dummy(ctx, holder);
}

// The bound is inclusive: 4294967295 passes and 4294967296 fails.
Status check_u32(int64_t n, const char* op) {
  if (n < 0 || n > int64_t(0xffffffffu)) return fail("{}: {} elements are too many for the device", op, n);
  return ok();
}

// Gives 1 for BF16, 2 for F16 and 0 for the rest, F32 included. An unsupported type would get 0 as
// well, so callers have to test the type themselves.
uint32_t float_code(DType t) {
  return t == DType::BF16 ? 1u : (t == DType::F16 ? 2u : 0u);
}

Status launch(Context& ctx, std::string_view shader, std::span<const uint32_t> spec,
              std::span<const BufferRange> bindings, const void* push, uint32_t push_bytes,
              uint64_t groups) {
  std::string name(shader);
  // Devices that report a subgroup size get the shader whose name ends in "_sg", so a new shader
  // has to be available under both names.
  if (ctx.limits().subgroup_size != 0) name += "_sg";
  // Bit i belongs to binding i: texel ranges at 0 and 2 give 5.
  uint32_t texel_mask = 0;
  for (size_t i = 0; i < bindings.size(); ++i)
    if (bindings[i].texel) texel_mask |= 1u << i;
  VELKOR_TRY(p, ctx.pipeline(name, uint32_t(bindings.size()), spec, texel_mask));
  return ctx.dispatch(*p, bindings, push, push_bytes, groups);
}

// Aligns the shapes at the last axis and counts missing leading axes as 1: [3, 1] with [2, 1, 4]
// gives [2, 3, 4]. A size-1 axis takes the other side's size, even when that is 0.
Result<Shape> broadcast_shapes(const Shape& a, const Shape& b) {
  int r = std::max(a.rank(), b.rank());
  std::vector<int64_t> d(size_t(r), 1);
  for (int i = 0; i < r; ++i) {
    int ia = a.rank() - r + i, ib = b.rank() - r + i;
    int64_t da = ia >= 0 ? a[ia] : 1, db = ib >= 0 ? b[ib] : 1;
    if (da != db && da != 1 && db != 1)
      return fail("shapes {} and {} do not broadcast", a.to_string(), b.to_string());
    d[size_t(i)] = da == 1 ? db : da;
  }
  return Shape::make(d);
}

// Element strides of `in` read as `out` (0 on broadcast axes), right-aligned to rank r.
std::array<uint32_t, kMaxRank> broadcast_strides(const Shape& in, const Shape& out) {
  std::array<uint32_t, kMaxRank> s{};
  auto st = in.strides();
  int r = out.rank();
  for (int i = 0; i < r; ++i) {
    int j = in.rank() - r + i;
    // A missing or size-1 axis steps by 0 and so repeats its element: [3, 1] read as [2, 3, 4]
    // gives {0, 1, 0}.
    s[size_t(i)] = (j >= 0 && in[j] != 1) ? uint32_t(st[size_t(j)]) : 0u;
  }
  return s;
}

}  // namespace detail

using namespace detail;

// ---- creation and transfers --------------------------------------------------------------

Result<DTensor> empty(Context& ctx, DType dtype, const Shape& shape) {
  if (!shape.valid()) return fail("invalid shape");
  uint64_t bytes = uint64_t(shape.numel()) * dtype_size(dtype);
  // At least 4 bytes even for an empty tensor, so that there is a buffer to bind or fill. The
  // contents are left unset.
  VELKOR_TRY(buf, ctx.allocate(std::max<uint64_t>(bytes, 4)));
  return DTensor{buf, 0, dtype, shape};
}

Result<DTensor> zeros(Context& ctx, DType dtype, const Shape& shape) {
  VELKOR_TRY(t, empty(ctx, dtype, shape));
  // The fill length is a whole number of 32-bit words: 10 one-byte elements fill 12 bytes, and an
  // empty tensor fills 4.
  VELKOR_CHECK(ctx.fill(t.buf, 0, (std::max<uint64_t>(t.nbytes(), 4) + 3) / 4 * 4, 0u));
  return t;
}

Result<DTensor> full(Context& ctx, DType dtype, const Shape& shape, double value) {
  // A one-element host tensor does the conversion to dtype, so the device is filled with the CPU's
  // bit pattern.
  VELKOR_TRY(host, Tensor::full(dtype, Shape{1}, value));
  uint32_t word = 0;
  size_t es = dtype_size(dtype);
  // Has to leave before the memcpy below, which would put 8 bytes into the 4-byte word.
  if (es == 8) {
    // i64: no single repeated word; upload.
    VELKOR_TRY(h, Tensor::full(dtype, shape, value));
    return upload(ctx, h);
  }
  std::memcpy(&word, host.raw(), es);
  // Narrow elements are repeated to fill the word: F16 1.0 is 0x3C00 and becomes 0x3C003C00, and a
  // byte 0x01 becomes 0x01010101.
  if (es == 2) word |= word << 16;
  if (es == 1) word = word * 0x01010101u;
  VELKOR_TRY(t, empty(ctx, dtype, shape));
  VELKOR_CHECK(ctx.fill(t.buf, 0, (std::max<uint64_t>(t.nbytes(), 4) + 3) / 4 * 4, word));
  return t;
}

Result<DTensor> upload(Context& ctx, const Tensor& host) {
  if (!host.defined()) return fail("upload of an undefined tensor");
  VELKOR_TRY(t, empty(ctx, host.dtype(), host.shape()));
  if (host.nbytes() > 0) VELKOR_CHECK(ctx.upload(t.buf, 0, host.raw(), host.nbytes()));
  return t;
}

Result<Tensor> download(Context& ctx, const DTensor& x) {
  if (!x.defined()) return fail("read-back of an undefined tensor");
  VELKOR_TRY(out, Tensor::empty(x.dtype, x.shape));
  // Reads from x.offset, so a view made by rows returns its own rows and not the start of the
  // buffer.
  if (x.nbytes() > 0) VELKOR_CHECK(ctx.download(x.buf, x.offset, out.mutable_raw(), x.nbytes()));
  return out;
}

// ---- strided copies ---------------------------------------------------------------------

namespace detail {

// Sent as raw bytes to the copy shader. It has room for five axes, so dims and strides given to
// strided_copy must not be longer.
struct CopyPush {
  uint32_t n, src_off, dst_off, rank;
  uint32_t dims[5];
  uint32_t strides[5];
};

// Picks the shader's copy variant. Equal types are moved by element size alone, so types of one
// size share a variant; differing types convert only between F32 and the two 16-bit floats. 99
// means there is no variant, which strided_copy turns into an error.
uint32_t copy_mode(DType src, DType dst) {
  if (src == dst) {
    switch (dtype_size(src)) {
      case 8: return 4;
      case 2: return 3;
      case 1: return 5;
      default: return 0;
    }
  }
  if (dst == DType::F32 && src == DType::BF16) return 1;
  if (dst == DType::F32 && src == DType::F16) return 2;
  if (src == DType::F32 && dst == DType::BF16) return 6;
  if (src == DType::F32 && dst == DType::F16) return 7;
  return 99;
}

// Reads src at src_first plus the sum of index times stride, and writes consecutive elements of
// dst from dst_first. Strides count elements and must not be negative, because hi below takes the
// last index on each axis as the furthest read.
Status strided_copy(Context& ctx, const DTensor& src, uint64_t src_first,
                    std::span<const int64_t> dims, std::span<const int64_t> strides, DTensor& dst,
                    uint64_t dst_first) {
  uint32_t mode = copy_mode(src.dtype, dst.dtype);
  if (mode == 99)
    return fail("no device conversion from {} to {}", dtype_name(src.dtype), dtype_name(dst.dtype));
  int64_t n = 1;
  for (auto d : dims) n *= d;
  if (n == 0) return ok();
  VELKOR_CHECK(check_u32(n, "copy"));
  // The source range the copy reads.
  int64_t hi = 0;
  // Dims {3, 2} with strides {1, 3} give hi = 2 * 1 + 1 * 3 = 5, so 6 elements are bound. The
  // return on n == 0 above keeps dims[i] - 1 from going negative.
  for (size_t i = 0; i < dims.size(); ++i) hi += (dims[i] - 1) * strides[i];
  // One alignment unit is held back for the shift that bind may add to a range.
  const uint64_t usable = ctx.limits().max_storage_range - ctx.limits().storage_offset_align;
  if ((uint64_t(hi) + 1) * dtype_size(src.dtype) > usable || uint64_t(n) * dtype_size(dst.dtype) > usable)
    return strided_copy_in_pieces(ctx, src, src_first, dims, strides, dst, dst_first);
  VELKOR_TRY(bs, bind(ctx, src, src_first, uint64_t(hi) + 1));
  // Whole destination words are written: bind from the word holding dst_first.
  size_t es = dtype_size(dst.dtype);
  uint64_t per_word = es >= 4 ? 1 : 4 / es;
  uint64_t first_word_elem = dst_first / per_word * per_word;
  // Measured from the tensor's start: for one-byte elements a dst_first of 6 has its word at 4 and
  // is refused. The test after bind repeats this for the position inside the binding, which a
  // view's offset can move off a word.
  if (first_word_elem != dst_first && es < 4)
    return fail("device copies into {} must start on a 32-bit word", dtype_name(dst.dtype));
  uint64_t count = (uint64_t(n) + per_word - 1) / per_word * per_word;
  // Five 2-byte elements round up to 6; if dst ends after the fifth, count goes back to 5.
  count = std::min<uint64_t>(count, uint64_t(dst.numel()) - dst_first);
  VELKOR_TRY(bd, bind(ctx, dst, dst_first, count));
  if (es < 4 && bd.shift % per_word) return fail("device copies into {} must start on a 32-bit word", dtype_name(dst.dtype));
  CopyPush pc{};
  pc.n = uint32_t(n);
  pc.src_off = bs.shift;
  pc.dst_off = bd.shift;
  pc.rank = uint32_t(dims.size());
  for (size_t i = 0; i < dims.size(); ++i) {
    pc.dims[i] = uint32_t(dims[i]);
    pc.strides[i] = uint32_t(strides[i]);
  }
  // Work is counted in destination words: two for an 8-byte element, one for two 2-byte or four
  // 1-byte elements. 1000 f32 elements make 1000 words, and 4 groups at 256 words each.
  uint64_t words = mode == 4 ? uint64_t(n) * 2 : (uint64_t(n) + per_word - 1) / per_word;
  if (mode == 6 || mode == 7) words = (uint64_t(n) + 1) / 2;
  uint32_t spec[] = {mode};
  BufferRange b[] = {bs.range, bd.range};
  return launch(ctx, "copy", spec, b, &pc, sizeof pc, (words + 255) / 256);
}

}  // namespace detail

Result<DTensor> permute(Context& ctx, const DTensor& x, std::span<const int> perm) {
  int r = x.rank();
  if (int(perm.size()) != r) return fail("permute: {} axes given for rank {}", perm.size(), r);
  bool seen[kMaxRank] = {};
  std::vector<int64_t> od, st;
  auto xs = x.shape.strides();
  for (int i = 0; i < r; ++i) {
    int a = perm[size_t(i)] < 0 ? perm[size_t(i)] + r : perm[size_t(i)];
    // With r entries in range and none repeated, the order is a full permutation.
    if (a < 0 || a >= r || seen[a]) return fail("permute: invalid axis order");
    seen[a] = true;
    od.push_back(x.dim(a));
    // The output axis walks x with the stride of the axis it came from, so for [2, 3] and perm {1,
    // 0} the copy gets dims {3, 2} and strides {1, 3}.
    st.push_back(xs[size_t(a)]);
  }
  VELKOR_TRY(shape, Shape::make(od));
  VELKOR_TRY(out, empty(ctx, x.dtype, shape));
  VELKOR_CHECK(strided_copy(ctx, x, 0, od, st, out, 0));
  return out;
}

Result<DTensor> transpose(Context& ctx, const DTensor& x, int a, int b) {
  int r = x.rank();
  a = a < 0 ? a + r : a;
  b = b < 0 ? b + r : b;
  if (a < 0 || a >= r || b < 0 || b >= r) return fail("transpose: axis out of range");
  // The identity order with a and b swapped. permute copies even when a == b, so the result has
  // its own storage.
  std::vector<int> perm(static_cast<size_t>(r));
  for (int i = 0; i < r; ++i) perm[size_t(i)] = i;
  std::swap(perm[size_t(a)], perm[size_t(b)]);
  return permute(ctx, x, perm);
}

Result<DTensor> slice(Context& ctx, const DTensor& x, int axis, int64_t start, int64_t end, int64_t step) {
  int r = x.rank();
  axis = axis < 0 ? axis + r : axis;
  if (axis < 0 || axis >= r) return fail("slice: axis out of range");
  if (start < 0 || end < start || end > x.dim(axis) || step < 1) return fail("slice: range out of bounds");
  std::vector<int64_t> od = x.shape.to_vector(), st;
  auto xs = x.shape.strides();
  // Rounds up: start 1, end 8 and step 3 give (7 + 2) / 3 = 3 elements, at 1, 4 and 7.
  od[size_t(axis)] = (end - start + step - 1) / step;
  // The step goes into the stride of the cut axis, and start goes into the first source element of
  // the copy.
  for (int i = 0; i < r; ++i) st.push_back(xs[size_t(i)] * (i == axis ? step : 1));
  VELKOR_TRY(shape, Shape::make(od));
  VELKOR_TRY(out, empty(ctx, x.dtype, shape));
  VELKOR_CHECK(strided_copy(ctx, x, uint64_t(start * xs[size_t(axis)]), od, st, out, 0));
  return out;
}

Result<DTensor> concat(Context& ctx, std::span<const DTensor> parts, int axis) {
  if (parts.empty()) return fail("concat of nothing");
  const DTensor& p0 = parts[0];
  int r = p0.rank();
  axis = axis < 0 ? axis + r : axis;
  if (axis < 0 || axis >= r) return fail("concat: axis out of range");
  int64_t total = 0;
  for (auto& p : parts) {
    if (p.rank() != r || p.dtype != p0.dtype) return fail("concat: parts differ in rank or type");
    for (int i = 0; i < r; ++i)
      if (i != axis && p.dim(i) != p0.dim(i)) return fail("concat: parts differ in shape");
    total += p.dim(axis);
  }
  Shape os = p0.shape;
  os[axis] = total;
  VELKOR_TRY(out, empty(ctx, p0.dtype, os));
  // The running position along the axis. With 1- or 2-byte types, a part that would start off a
  // 32-bit word makes strided_copy fail, and with it the whole concat.
  int64_t at = 0;
  for (auto& p : parts) {
    VELKOR_CHECK(assign_slice(ctx, out, axis, at, p));
    at += p.dim(axis);
  }
  return out;
}

// Writes src into dst's [start, start + len) along axis: as a copy over dst's
// index space [outer, len, inner] read from src.
Status assign_slice(Context& ctx, DTensor& dst, int axis, int64_t start, const DTensor& src) {
  int r = dst.rank();
  axis = axis < 0 ? axis + r : axis;
  if (axis < 0 || axis >= r || src.rank() != r || src.dtype != dst.dtype)
    return fail("assign_slice: rank, axis or type mismatch");
  for (int i = 0; i < r; ++i)
    if (i != axis && src.dim(i) != dst.dim(i)) return fail("assign_slice: shapes differ");
  int64_t len = src.dim(axis);
  if (start < 0 || start + len > dst.dim(axis)) return fail("assign_slice: range out of bounds");
  if (len == 0 || src.numel() == 0) return ok();
  int64_t outer = 1, inner = 1;
  for (int i = 0; i < axis; ++i) outer *= dst.dim(i);
  for (int i = axis + 1; i < r; ++i) inner *= dst.dim(i);
  // One copy per outer index when the destination rows are not contiguous.
  if (outer == 1 || len == dst.dim(axis)) {
    int64_t dims[] = {int64_t(src.numel())};
    int64_t st[] = {1};
    return strided_copy(ctx, src, 0, dims, st, dst, uint64_t(start * inner));
  }
  for (int64_t o = 0; o < outer; ++o) {
    // For dst [2, 5, 3], axis 1, start 1 and src [2, 2, 3], the pass o = 1 copies 6 elements from
    // src element 6 to dst element (1 * 5 + 1) * 3 = 18.
    int64_t dims[] = {len * inner};
    int64_t st[] = {1};
    VELKOR_CHECK(strided_copy(ctx, src, uint64_t(o * len * inner), dims, st, dst,
                              uint64_t((o * dst.dim(axis) + start) * inner)));
  }
  return ok();
}

Result<DTensor> expand(Context& ctx, const DTensor& x, const Shape& shape) {
  VELKOR_TRY(bs, broadcast_shapes(x.shape, shape));
  // Broadcasting can also enlarge a size-1 axis of shape; the result has to be exactly the shape
  // asked for.
  if (!(bs == shape)) return fail("expand: {} does not broadcast to {}", x.shape.to_string(), shape.to_string());
  const auto st = broadcast_strides(x.shape, shape);
  std::vector<int64_t> dims = shape.to_vector(), s(size_t(shape.rank()));
  for (size_t i = 0; i < s.size(); ++i) s[i] = st[i];
  VELKOR_TRY(out, empty(ctx, x.dtype, shape));
  VELKOR_CHECK(strided_copy(ctx, x, 0, dims, s, out, 0));
  return out;
}

Result<DTensor> repeat_interleave(Context& ctx, const DTensor& x, int axis, int64_t times) {
  int r = x.rank();
  axis = axis < 0 ? axis + r : axis;
  // A tensor already at kMaxRank is refused because the copy needs one more axis for times.
  if (axis < 0 || axis >= r || times < 1 || r >= kMaxRank) return fail("repeat_interleave: bad axis or count");
  // Output viewed as [.., dim, times, ..] reading x with stride 0 on `times`.
  std::vector<int64_t> dims, st;
  auto xs = x.shape.strides();
  for (int i = 0; i < r; ++i) {
    dims.push_back(x.dim(i));
    st.push_back(xs[size_t(i)]);
    if (i == axis) {
      // [2, 3] repeated twice on axis 1 has dims {2, 3, 2} and strides {3, 1, 0}, so x is read as
      // 0 0 1 1 2 2 and so on, which is the [2, 6] output in order.
      dims.push_back(times);
      st.push_back(0);
    }
  }
  Shape os = x.shape;
  os[axis] = x.dim(axis) * times;
  VELKOR_TRY(out, empty(ctx, x.dtype, os));
  VELKOR_CHECK(strided_copy(ctx, x, 0, dims, st, out, 0));
  return out;
}

// Makes a new copy even when dtype is x's own. copy_mode decides which conversions exist, and a
// refused one fails in strided_copy.
Result<DTensor> cast(Context& ctx, const DTensor& x, DType dtype) {
  VELKOR_TRY(out, empty(ctx, dtype, x.shape));
  int64_t dims[] = {x.numel()};
  int64_t st[] = {1};
  VELKOR_CHECK(strided_copy(ctx, x, 0, dims, st, out, 0));
  return out;
}

// ---- elementwise ------------------------------------------------------------------------

namespace {

struct BinaryPush {
  uint32_t n, a_off, b_off, o_off, rank;
  float scalar;
  uint32_t dims[5], sa[5], sb[5];
};

Status need_f32(const DTensor& x, const char* op) {
  if (!x.defined()) return fail("{}: undefined tensor", op);
  if (x.dtype != DType::F32) return fail("{}: the device computes f32 tensors (got {})", op, dtype_name(x.dtype));
  return ok();
}

// Handles tensor and scalar forms. An op below 6 is arithmetic with an f32 result, 6 and up a
// comparison with a Bool result, so BinaryOp values have to stay below 6. scalar_mode is 0 for two
// tensors, 1 for a scalar on the right and 2 for one on the left; b is null for the last two. into
// sends the result to an existing tensor.
Result<DTensor> binary_impl(Context& ctx, uint32_t op, const DTensor& a, const DTensor* b, double s,
                            uint32_t scalar_mode, DTensor* into = nullptr) {
  VELKOR_CHECK(need_f32(a, "binary"));
  if (b) VELKOR_CHECK(need_f32(*b, "binary"));
  Shape os = a.shape;
  if (b) {
    VELKOR_TRY(bs, broadcast_shapes(a.shape, b->shape));
    os = bs;
  }
  bool boolean = op >= 6;
  DTensor out;
  if (into) {
    out = *into;
  } else {
    VELKOR_TRY(o, empty(ctx, boolean ? DType::Bool : DType::F32, os));
    out = o;
  }
  int64_t n = os.numel();
  if (n == 0) return out;
  VELKOR_CHECK(check_u32(n, "binary"));
  BinaryPush pc{};
  pc.n = uint32_t(n);
  pc.rank = uint32_t(std::max(os.rank(), 1));
  pc.scalar = float(s);
  auto sa = broadcast_strides(a.shape, os);
  std::array<uint32_t, kMaxRank> sb{};
  if (b) sb = broadcast_strides(b->shape, os);
  for (int i = 0; i < os.rank(); ++i) {
    pc.dims[i] = uint32_t(os[i]);
    pc.sa[i] = sa[size_t(i)];
    pc.sb[i] = sb[size_t(i)];
  }
  // A rank-0 result is sent as one axis of size 1, in line with the minimum rank of 1 set above.
  if (os.rank() == 0) {
    pc.dims[0] = 1;
    pc.sa[0] = pc.sb[0] = 0;
  }
  uint32_t spec[] = {op, scalar_mode};
  const bool a_full = a.shape == os, b_full = b && b->shape == os;
  // Counted in f32 elements, less the room that bind's shift may take. Comparisons do not use the
  // piecewise path; when too large they fail in bind_all.
  const uint64_t usable = (ctx.limits().max_storage_range - ctx.limits().storage_offset_align) / 4;
  if (!boolean && uint64_t(n) > usable) {
    // Past one binding: pieces of the flat index; inputs of the output's shape are
    // bound piece by piece, broadcast ones whole.
    std::vector<int64_t> flat = {n};
    VELKOR_TRY(ba_all, a_full ? Bound{} : bind_all(ctx, a));
    DTensor dummy;
    VELKOR_TRY(bb_all, b_full ? Bound{} : (b ? bind_all(ctx, *b) : bind_dummy(ctx, dummy)));
    // Steps of 256 elements, or 1024 bytes, keep later pieces at the same shift as the first, as
    // Vulkan's storage offset alignment is at most 256 bytes.
    const int64_t per = int64_t(usable / 256 * 256);
    for (int64_t e0 = 0; e0 < n; e0 += per) {
      int64_t cnt = std::min(per, n - e0);
      BinaryPush q = pc;
      q.n = uint32_t(cnt);
      // When the inputs have the output's shape, the axes collapse into one flat axis with stride
      // 1. A scalar operation gets stride 0 on its dummy second input.
      if (a_full && (!b || b_full)) {
        q.rank = 1;
        q.dims[0] = uint32_t(cnt);
        q.sa[0] = 1;
        q.sb[0] = b ? 1u : 0u;
      } else {
        return fail("binary: broadcasting past one binding is not taken by the device");
      }
      VELKOR_TRY(ba, a_full ? bind(ctx, a, uint64_t(e0), uint64_t(cnt)) : Result<Bound>(ba_all));
      VELKOR_TRY(bb, b_full ? bind(ctx, *b, uint64_t(e0), uint64_t(cnt)) : Result<Bound>(bb_all));
      VELKOR_TRY(bo, bind(ctx, out, uint64_t(e0), uint64_t(cnt)));
      q.a_off = ba.shift;
      q.b_off = bb.shift;
      q.o_off = bo.shift;
      BufferRange r[] = {ba.range, bb.range, bo.range};
      VELKOR_CHECK(launch(ctx, "binary", spec, r, &q, sizeof q, (uint64_t(cnt) + 255) / 256));
    }
    return out;
  }
  VELKOR_TRY(ba, bind_all(ctx, a));
  DTensor dummy;
  VELKOR_TRY(bb, b ? bind_all(ctx, *b) : bind_dummy(ctx, dummy));
  VELKOR_TRY(bo, bind_all(ctx, out));
  if (boolean && bo.shift % 4) return fail("compare: output must start on a 32-bit word");
  pc.a_off = ba.shift;
  pc.b_off = bb.shift;
  pc.o_off = bo.shift;
  BufferRange r[] = {ba.range, bb.range, bo.range};
  // Bool results are counted in words of four, which is why the output must begin on a word: 10
  // comparisons take 3 words.
  uint64_t items = boolean ? (uint64_t(n) + 3) / 4 : uint64_t(n);
  VELKOR_CHECK(launch(ctx, "binary", spec, r, &pc, sizeof pc, (items + 255) / 256));
  return out;
}

}  // namespace

Result<DTensor> binary(Context& ctx, BinaryOp op, const DTensor& a, const DTensor& b) {
  return binary_impl(ctx, uint32_t(op), a, &b, 0.0, 0);
}

Result<DTensor> binary_scalar(Context& ctx, BinaryOp op, const DTensor& x, double s, bool scalar_first) {
  return binary_impl(ctx, uint32_t(op), x, nullptr, s, scalar_first ? 2 : 1);
}

Result<DTensor> compare(Context& ctx, CompareOp op, const DTensor& a, const DTensor& b) {
  return binary_impl(ctx, 6 + uint32_t(op), a, &b, 0.0, 0);
}

Result<DTensor> compare_scalar(Context& ctx, CompareOp op, const DTensor& x, double s) {
  return binary_impl(ctx, 6 + uint32_t(op), x, nullptr, s, 1);
}

// dst is both the first operand and the output, so the sum is made in place. Equal shapes are
// required because broadcasting could yield more elements than dst holds.
Status add_into(Context& ctx, DTensor& dst, const DTensor& src) {
  if (!(dst.shape == src.shape)) return fail("add_into: shapes differ");
  VELKOR_TRY(r, binary_impl(ctx, uint32_t(BinaryOp::Add), dst, &src, 0.0, 0, &dst));
  (void)r;
  return ok();
}

Result<DTensor> unary(Context& ctx, UnaryOp op, const DTensor& x) {
  VELKOR_CHECK(need_f32(x, "unary"));
  VELKOR_TRY(out, empty(ctx, DType::F32, x.shape));
  int64_t n = x.numel();
  if (n == 0) return out;
  VELKOR_CHECK(check_u32(n, "unary"));
  uint32_t spec[] = {uint32_t(op)};
  // In pieces that fit one binding.
  const int64_t per = int64_t((ctx.limits().max_storage_range - ctx.limits().storage_offset_align) / 4 / 256 * 256);
  for (int64_t e0 = 0; e0 < n; e0 += per) {
    int64_t cnt = std::min(per, n - e0);
    VELKOR_TRY(bx, bind(ctx, x, uint64_t(e0), uint64_t(cnt)));
    VELKOR_TRY(by, bind(ctx, out, uint64_t(e0), uint64_t(cnt)));
    uint32_t pc[] = {uint32_t(cnt), bx.shift, by.shift};
    BufferRange r[] = {bx.range, by.range};
    VELKOR_CHECK(launch(ctx, "unary", spec, r, pc, sizeof pc, (uint64_t(cnt) + 255) / 256));
  }
  return out;
}

// ---- rows --------------------------------------------------------------------------------

namespace {

struct RowsPush {
  uint32_t rows, n, x_off, y_off, w_off, b_off;
  float eps;
};

// Runs one shader over rows along the last axis, chosen by kind: 0 to 3 come from ReduceOp, 4 is
// argmax, 5 softmax, 6 log-softmax, 7 RMS norm and 8 layer norm. Kinds up to 4 give one value a
// row and drop the last axis; the others keep x's shape. w and b may be undefined.
Result<DTensor> rows_impl(Context& ctx, uint32_t kind, const DTensor& x, const DTensor& w,
                          const DTensor& b, float eps, const char* op) {
  VELKOR_CHECK(need_f32(x, op));
  if (x.rank() < 1) return fail("{}: needs at least one axis", op);
  int64_t n = x.dim(-1);
  int64_t rows = n == 0 ? 0 : x.numel() / n;
  for (const DTensor* p : {&w, &b})
    if (p->defined() && (p->numel() != n || !is_float(p->dtype)))
      return fail("{}: parameter of shape {} for rows of {}", op, p->shape.to_string(), n);
  // One type code, wt, describes both parameters to the shader, so their types have to agree.
  if (w.defined() && b.defined() && w.dtype != b.dtype) return fail("{}: weight and bias types differ", op);
  Shape os = x.shape;
  DType ot = DType::F32;
  if (kind <= 4) {
    std::vector<int64_t> d = x.shape.to_vector();
    d.pop_back();
    VELKOR_TRY(s, Shape::make(d));
    os = s;
    if (kind == 4) ot = DType::I64;
    if (n == 0 && kind >= 2) return fail("{}: empty rows", op);
  }
  // Empty rows still have a result for kinds 0 and 1: x of [3, 0] gives three zeros. Kinds 2 to 4
  // were refused above.
  VELKOR_TRY(out, kind <= 1 && n == 0 ? zeros(ctx, ot, os) : empty(ctx, ot, os));
  if (rows == 0 || n == 0) return out;
  VELKOR_CHECK(check_u32(x.numel(), op));
  DTensor d1, d2;
  // The shader has four bindings whether or not the parameters exist; the last two constants in
  // spec tell it which are real.
  VELKOR_TRY(bw, bind_or_dummy(ctx, w, d1));
  VELKOR_TRY(bb, bind_or_dummy(ctx, b, d2));
  uint32_t wt = w.defined() ? float_code(w.dtype) : (b.defined() ? float_code(b.dtype) : 0u);
  uint32_t spec[] = {kind, wt, w.defined() ? 1u : 0u, b.defined() ? 1u : 0u};
  // Rows in blocks that fit one binding.
  uint64_t usable = ctx.limits().max_storage_range - ctx.limits().storage_offset_align;
  // With 4096 usable bytes and n = 100, a block holds 4096 / 400 = 10 rows, so 25 rows take
  // launches of 10, 10 and 5. A row is not split; the minimum of 1 leaves it to bind to refuse one
  // that is too wide.
  int64_t per = std::max<int64_t>(1, int64_t(usable / (uint64_t(n) * 4)));
  // Keeps the output blocks in step with the input: one element a row for kinds up to 4, n for the
  // others.
  int64_t out_width = kind <= 4 ? 1 : n;
  for (int64_t r0 = 0; r0 < rows; r0 += per) {
    int64_t nr = std::min(per, rows - r0);
    VELKOR_TRY(bx, bind(ctx, x, uint64_t(r0 * n), uint64_t(nr * n)));
    VELKOR_TRY(by, bind(ctx, out, uint64_t(r0 * out_width), uint64_t(nr * out_width)));
    RowsPush pc{uint32_t(nr), uint32_t(n), bx.shift, by.shift, bw.shift, bb.shift, eps};
    BufferRange r[] = {bx.range, by.range, bw.range, bb.range};
    VELKOR_CHECK(launch(ctx, "rows", spec, r, &pc, sizeof pc, uint64_t(nr)));
  }
  return out;
}

}  // namespace

// ReduceOp is used directly as the kind, so its values must stay within 0 to 3; a 4 would run
// argmax.
Result<DTensor> reduce_last(Context& ctx, ReduceOp op, const DTensor& x) {
  return rows_impl(ctx, uint32_t(op), x, {}, {}, 0.0f, "reduce_last");
}
Result<DTensor> argmax_last(Context& ctx, const DTensor& x) {
  return rows_impl(ctx, 4, x, {}, {}, 0.0f, "argmax_last");
}
Result<DTensor> softmax(Context& ctx, const DTensor& x) { return rows_impl(ctx, 5, x, {}, {}, 0.0f, "softmax"); }
Result<DTensor> log_softmax(Context& ctx, const DTensor& x) {
  return rows_impl(ctx, 6, x, {}, {}, 0.0f, "log_softmax");
}
Result<DTensor> rms_norm(Context& ctx, const DTensor& x, const DTensor& weight, float eps) {
  return rows_impl(ctx, 7, x, weight, {}, eps, "rms_norm");
}
Result<DTensor> layer_norm(Context& ctx, const DTensor& x, const DTensor& weight, const DTensor& bias,
                           float eps) {
  return rows_impl(ctx, 8, x, weight, bias, eps, "layer_norm");
}

// ---- rotary ------------------------------------------------------------------------------

Result<DRotaryTables> rotary_tables(Context& ctx, std::span<const float> inv_freq, int64_t positions) {
  // The tables are computed by the CPU's function and then uploaded, so the device rotates with
  // the same values.
  VELKOR_TRY(host, tensor::rotary_tables(inv_freq, positions));
  VELKOR_TRY(c, upload(ctx, host.cos));
  VELKOR_TRY(s, upload(ctx, host.sin));
  return DRotaryTables{c, s};
}

Result<DTensor> rotary(Context& ctx, const DTensor& x, const DRotaryTables& t, int64_t start,
                       RotaryStyle style, int seq_axis) {
  VELKOR_CHECK(need_f32(x, "rotary"));
  // cos and sin must agree in shape because only the shape of cos is handed to plan_rotary.
  const bool tables_ok =
      t.cos.defined() && t.cos.dtype == DType::F32 && t.cos.rank() == 2 && t.cos.shape == t.sin.shape;
  VELKOR_TRY(p, plan_rotary(x.shape, tables_ok, t.cos.shape, start, seq_axis));
  const int64_t d = p.d, r = p.r, seq = p.seq, inner = p.inner;
  VELKOR_TRY(out, empty(ctx, DType::F32, x.shape));
  int64_t rows = d == 0 ? 0 : x.numel() / d;
  if (rows == 0 || seq == 0) return out;
  VELKOR_CHECK(check_u32(x.numel(), "rotary"));
  VELKOR_TRY(bx, bind_all(ctx, x));
  VELKOR_TRY(bc, bind_all(ctx, t.cos));
  VELKOR_TRY(bs, bind_all(ctx, t.sin));
  VELKOR_TRY(by, bind_all(ctx, out));
  // The push constants have no offset for the tables, so a table view that leaves a shift cannot
  // be used.
  if (bc.shift || bs.shift) return fail("rotary: tables must start their buffers");
  uint32_t pc[] = {uint32_t(rows), uint32_t(d), uint32_t(r), uint32_t(seq), uint32_t(inner),
                   uint32_t(start), bx.shift, by.shift};
  uint32_t spec[] = {style == RotaryStyle::HalfSplit ? 1u : 0u};
  BufferRange b[] = {bx.range, bc.range, bs.range, by.range};
  // One item for each pair of elements in a row, rounded up for odd d: 3 rows of d = 8 make 12
  // items, which fit one group.
  uint64_t items = uint64_t(rows) * uint64_t((d + 1) / 2);
  VELKOR_CHECK(launch(ctx, "rotary", spec, b, pc, sizeof pc, (items + 255) / 256));
  return out;
}

// ---- random ------------------------------------------------------------------------------

Result<DTensor> random_uniform(Context& ctx, Generator& gen, const Shape& shape, float lo, float hi) {
  // The values are drawn on the host, so a given state of gen yields the same numbers as the CPU
  // function, at the cost of an upload.
  VELKOR_TRY(h, tensor::random_uniform(gen, shape, lo, hi));
  return upload(ctx, h);
}

Result<DTensor> random_normal(Context& ctx, Generator& gen, const Shape& shape, float mean, float stddev) {
  VELKOR_TRY(h, tensor::random_normal(gen, shape, mean, stddev));
  return upload(ctx, h);
}

}  // namespace velkor::tensor::vulkan

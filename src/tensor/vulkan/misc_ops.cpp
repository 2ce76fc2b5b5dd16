// Attention, sorting, indexing and convolution on the device. Shapes are checked
// by the CPU's rules; a case the device does not take fails here, and the backend
// then runs the CPU kernel (which also reports the CPU's error for bad input).
#include <algorithm>
#include <cmath>

#include "tensor/vulkan/ops_internal.h"

namespace velkor::tensor::vulkan {

using namespace detail;

// ---- attention ----------------------------------------------------------------------------

Result<DTensor> attention(Context& ctx, const DTensor& q, const DTensor& k, const DTensor& v,
                          const DAttentionOptions& o) {
  // Layouts are q [b, hq, s, d] and k, v [b, hkv, cap, d]. cap is the room in the key-value
  // storage; T, set below, is the part of it that takes part.
  for (const DTensor* t : {&q, &k, &v})
    if (!t->defined() || t->dtype != DType::F32 || t->rank() != 4) return fail("attention: q, k, v must be 4-D f32");
  int64_t b = q.dim(0), hq = q.dim(1), s = q.dim(2), d = q.dim(3);
  int64_t hkv = k.dim(1), cap = k.dim(2);
  if (k.dim(0) != b || v.dim(0) != b || v.dim(1) != hkv || v.dim(2) != cap || k.dim(3) != d || v.dim(3) != d)
    return fail("attention: shapes do not match");
  // hq = 8 with hkv = 2 gives n_rep = 4 query heads to one key-value head. Testing hkv == 0 first
  // keeps the modulo from dividing by zero.
  if (hkv == 0 || hq % hkv) return fail("attention: query heads are not a multiple of key-value heads");
  if (d > 256 || d == 0) return fail("attention: head width {} not taken by the device", d);
  int64_t T = o.kv_len < 0 ? cap : o.kv_len;
  if (T > cap) return fail("attention: kv_len past the cache");
  // By default the queries are the last s of the T positions: T = 10 and s = 1 gives off = 9. With
  // more queries than keys, such as T = 4 and s = 6, off comes out as -2.
  int64_t off = o.q_offset < 0 ? T - s : o.q_offset;
  // Query positions matter only to causal, windowed or lookahead bounds; without
  // them every query sees every key, however many queries there are.
  if (off < 0) {
    if (o.causal || o.window > 0 || o.lookahead >= 0) return fail("attention: negative query offset");
    // off is cast to uint32_t further down, where -2 would turn into 4294967294.
    off = 0;
  }
  VELKOR_TRY(out, empty(ctx, DType::F32, q.shape));
  if (out.numel() == 0) return out;
  for (const DTensor* t : {&q, &k, &v}) VELKOR_CHECK(check_u32(t->numel(), "attention"));
  // Passed as a specialization constant: 0 for no mask, 1 for an f32 mask, 2 for a Bool one.
  uint32_t mask_kind = 0;
  uint32_t ms[4] = {0, 0, 0, 0};
  if (o.mask.defined()) {
    if (o.mask.dtype == DType::F32) mask_kind = 1;
    else if (o.mask.dtype == DType::Bool) mask_kind = 2;
    else return fail("attention: mask must be f32 or Bool");
    if (o.mask.rank() > 4) return fail("attention: mask rank");
    // The mask is matched against T, not cap. Comparing the broadcast result with full also
    // refuses a mask that would enlarge an axis of size 1, which broadcasting alone accepts.
    Shape full{b, hq, s, T};
    VELKOR_TRY(bs, broadcast_shapes(o.mask.shape, full));
    if (!(bs == full)) return fail("attention: mask does not broadcast");
    // Broadcast axes get stride 0: a [3, 5] mask with s = 3 and T = 5 gives {0, 0, 5, 1}, so
    // batches and heads read the same mask rows.
    auto st = broadcast_strides(o.mask.shape, full);
    for (int i = 0; i < 4; ++i) ms[i] = st[size_t(i)];
  }
  VELKOR_TRY(bq, bind_all(ctx, q));
  VELKOR_TRY(bk, bind_all(ctx, k));
  VELKOR_TRY(bv, bind_all(ctx, v));
  VELKOR_TRY(bo, bind_all(ctx, out));
  DTensor dummy;
  VELKOR_TRY(bm, bind_or_dummy(ctx, o.mask, dummy));
  // Handed to launch as raw bytes, so field order and types are a contract with the attention
  // shader. The members are all four bytes wide, which leaves no padding: 22 words, 88 bytes,
  // within the 128 that Vulkan guarantees for push constants.
  struct {
    uint32_t b, hq, hkv, s, d, cap, T, off, n_rep;
    float scale;
    uint32_t causal, window;
    uint32_t q_off, k_off, v_off, o_off, m_off;
    uint32_t ms[4];
    int32_t lookahead;
  } pc{};
  pc.b = uint32_t(b);
  pc.hq = uint32_t(hq);
  pc.hkv = uint32_t(hkv);
  pc.s = uint32_t(s);
  pc.d = uint32_t(d);
  pc.cap = uint32_t(cap);
  pc.T = uint32_t(T);
  pc.off = uint32_t(off);
  pc.n_rep = uint32_t(hq / hkv);
  // A scale of 0 asks for the usual 1 / sqrt(d), which is 0.125 for d = 64.
  pc.scale = o.scale != 0.0f ? o.scale : 1.0f / std::sqrt(float(d));
  pc.causal = o.causal ? 1u : 0u;
  // A window or lookahead reaching past every key hides nothing.
  pc.window = o.window > 0 && o.window <= off + s ? uint32_t(o.window) : 0u;
  if (o.lookahead < -1) return fail("attention: negative lookahead");
  // -1 means no bound. With T = 3 a lookahead of 2 is kept, and one of 3 becomes -1.
  pc.lookahead = o.lookahead >= 0 && o.lookahead < T ? int32_t(o.lookahead) : -1;
  pc.q_off = bq.shift;
  pc.k_off = bk.shift;
  pc.v_off = bv.shift;
  pc.o_off = bo.shift;
  pc.m_off = bm.shift;
  for (int i = 0; i < 4; ++i) pc.ms[i] = ms[i];
  uint32_t spec[] = {mask_kind};
  BufferRange r[] = {bq.range, bk.range, bv.range, bo.range, bm.range};
  // One workgroup for each query row: b = 2, hq = 8 and s = 10 make 160.
  VELKOR_CHECK(launch(ctx, "attention", spec, r, &pc, sizeof pc, uint64_t(b * hq * s)));
  return out;
}

// ---- sorting ------------------------------------------------------------------------------

namespace {

// Serves sort_descending with kout = n and topk with kout = k. Rows lie along the last axis; both
// outputs have x's shape with that axis cut to kout.
Result<DValuesIndices> sort_rows(Context& ctx, const DTensor& x, int64_t kout) {
  if (!x.defined() || x.dtype != DType::F32 || x.rank() < 1) return fail("sort: f32 input only on the device");
  int64_t n = x.dim(-1);
  if (kout < 0 || kout > n) return fail("topk: k out of range");
  int64_t rows = n == 0 ? 0 : x.numel() / n;
  Shape os = x.shape;
  os[-1] = kout;
  VELKOR_TRY(vals, empty(ctx, DType::F32, os));
  VELKOR_TRY(idx, empty(ctx, DType::I64, os));
  if (rows == 0 || kout == 0) return DValuesIndices{vals, idx};
  // Scratch rows are as wide as the next power of two: n = 5 gives pn = 8, and n = 8 stays 8.
  int64_t pn = 1;
  while (pn < n) pn <<= 1;
  // Twice the slots, because a scratch slot is an i64, which is two 32-bit words.
  VELKOR_CHECK(check_u32(rows * pn * 2, "sort"));
  VELKOR_TRY(scratch, empty(ctx, DType::I64, Shape{rows * pn}));
  VELKOR_TRY(bx, bind_all(ctx, x));
  VELKOR_TRY(bs, bind_all(ctx, scratch));
  VELKOR_TRY(bv, bind_all(ctx, vals));
  VELKOR_TRY(bi, bind_all(ctx, idx));
  uint32_t pc[] = {uint32_t(rows), uint32_t(n), uint32_t(pn), uint32_t(kout), bx.shift, bv.shift, bi.shift};
  // The push constants carry an offset for x, vals and idx but none for the scratch, so it has to
  // begin exactly at its binding.
  if (bs.shift) return fail("sort: scratch misaligned");
  BufferRange r[] = {bx.range, bs.range, bv.range, bi.range};
  VELKOR_CHECK(launch(ctx, "sort", {}, r, pc, sizeof pc, uint64_t(rows)));
  return DValuesIndices{vals, idx};
}

}  // namespace

// The rank has to be tested before x.dim(-1) is read for kout; topk gets k from its caller and
// leaves the test to sort_rows.
Result<DValuesIndices> sort_descending(Context& ctx, const DTensor& x) {
  if (!x.defined() || x.rank() < 1) return fail("sort_descending: needs at least one axis");
  return sort_rows(ctx, x, x.dim(-1));
}

Result<DValuesIndices> topk(Context& ctx, const DTensor& x, int64_t k) {
  return sort_rows(ctx, x, k);
}

// ---- indexing -----------------------------------------------------------------------------

namespace {

// Common path of embedding (widen) and index_select (no widen). x is read as [outer, dim, inner]
// around the axis, and index picks entries of dim. widen also makes 16-bit floats come out as f32
// and keeps the index's own axes in the output shape.
Result<DTensor> gather_rows(Context& ctx, const DTensor& x, int axis, const DTensor& index, bool clamp,
                            bool widen) {
  if (!x.defined() || !index.defined()) return fail("index: undefined tensor");
  if (index.dtype != DType::I64 && index.dtype != DType::I32) return fail("index must be i64 or i32");
  int r = x.rank();
  axis = axis < 0 ? axis + r : axis;
  if (axis < 0 || axis >= r) return fail("index: axis out of range");
  uint32_t xt;
  DType ot = x.dtype;
  if (dtype_size(x.dtype) == 4) {
    xt = 0;
  } else if (widen && (x.dtype == DType::BF16 || x.dtype == DType::F16)) {
    xt = float_code(x.dtype);
    ot = DType::F32;
  } else {
    return fail("index: element type {} not taken by the device", dtype_name(x.dtype));
  }
  // With x = [2, 5, 3], axis 1 and 4 indices: outer = 2, inner = 3, and n below is 2 * 4 * 3 = 24.
  int64_t outer = 1, inner = 1, dim = x.dim(axis);
  for (int i = 0; i < axis; ++i) outer *= x.dim(i);
  for (int i = axis + 1; i < r; ++i) inner *= x.dim(i);
  int64_t nidx = index.numel();
  Shape os;
  if (widen) {
    // embedding: [..ids, width]
    std::vector<int64_t> d = index.shape.to_vector();
    d.push_back(inner);
    VELKOR_TRY(s, Shape::make(d));
    os = s;
  } else {
    os = x.shape;
    os[axis] = nidx;
  }
  VELKOR_TRY(out, empty(ctx, ot, os));
  int64_t n = outer * nidx * inner;
  if (n == 0) return out;
  VELKOR_CHECK(check_u32(n, "index"));
  VELKOR_CHECK(check_u32(x.numel(), "index"));
  VELKOR_TRY(bi, bind_all(ctx, index));
  VELKOR_TRY(bo, bind_all(ctx, out));
  // The table in pieces of whole rows that fit one binding (outer is 1 then).
  uint64_t row_bytes = uint64_t(inner) * dtype_size(x.dtype);
  uint64_t range = ctx.limits().max_storage_range - ctx.limits().storage_offset_align;
  // With outer > 1 a run of entries along the axis is not contiguous, so x is bound whole and bind
  // fails if it is too big. Otherwise 1048576 usable bytes and rows of 8192 bytes give 128 rows a
  // piece.
  int64_t per = outer == 1 ? std::max<int64_t>(1, int64_t(range / std::max<uint64_t>(row_bytes, 1))) : dim;
  for (int64_t v0 = 0; v0 < std::max<int64_t>(dim, 1); v0 += per) {
    int64_t v1 = std::min(dim, v0 + per);
    VELKOR_TRY(bx, bind(ctx, x, uint64_t(v0 * inner), uint64_t(outer * (v1 - v0) * inner)));
    // n, the index and the output stay whole for each piece; v0 and v1 tell the shader which table
    // rows bx holds.
    uint32_t pc[] = {uint32_t(n), uint32_t(outer), uint32_t(dim), uint32_t(inner), uint32_t(nidx), bx.shift,
                     bi.shift, bo.shift, uint32_t(v0), uint32_t(v1), clamp ? 1u : 0u};
    uint32_t spec[] = {xt, index.dtype == DType::I64 ? 1u : 0u};
    BufferRange rr[] = {bx.range, bi.range, bo.range};
    VELKOR_CHECK(launch(ctx, "gather", spec, rr, pc, sizeof pc, (uint64_t(n) + 255) / 256));
    if (dim == 0) break;
  }
  return out;
}

}  // namespace

Result<DTensor> embedding(Context& ctx, const DTensor& table, const DTensor& ids, bool clamp) {
  if (!table.defined() || table.rank() != 2 || !is_float(table.dtype)) return fail("embedding: table must be 2-D float");
  if (table.dim(0) == 0) return fail("embedding: empty table");
  return gather_rows(ctx, table, 0, ids, clamp, true);
}

// index must be 1-D here because its element count replaces the size of one axis of x.
Result<DTensor> index_select(Context& ctx, const DTensor& x, int axis, const DTensor& index, bool clamp) {
  if (index.defined() && index.rank() != 1) return fail("index_select: index must be 1-D");
  if (x.defined() && x.rank() >= 1 && x.dim(axis < 0 ? axis + x.rank() : axis) == 0) return fail("index_select: empty axis");
  return gather_rows(ctx, x, axis, index, clamp, false);
}

// ---- convolution --------------------------------------------------------------------------

Result<DTensor> conv1d(Context& ctx, const DTensor& x, const DTensor& w, const DTensor& bias, const Conv1dOptions& o) {
  if (!x.defined() || x.dtype != DType::F32 || x.rank() != 3) return fail("conv1d: input must be a 3-D f32 tensor");
  if (!w.defined() || !is_float(w.dtype) || w.rank() != 3) return fail("conv1d: weight must be a 3-D float tensor");
  if (o.stride < 1 || o.dilation < 1 || o.groups < 1 || o.padding < 0) return fail("conv1d: bad options");
  int64_t b = x.dim(0), cin = o.channels_last ? x.dim(2) : x.dim(1), t = o.channels_last ? x.dim(1) : x.dim(2);
  int64_t cout = w.dim(0), k = w.dim(2);
  // w is [cout, cin / groups, k]: cin = 8 with 4 groups needs w.dim(1) = 2.
  if (cin % o.groups || cout % o.groups || w.dim(1) * o.groups != cin) return fail("conv1d: weight does not fit");
  if (bias.defined() && (!is_float(bias.dtype) || bias.numel() != cout)) return fail("conv1d: bias does not fit");
  // Input positions one kernel covers, gaps included: k = 3 with dilation 2 spans 5.
  int64_t span = o.dilation * (k - 1) + 1;
  // Causal mode ignores o.padding and pads on the left only, so at stride 1 the output is as long
  // as the input: t = 10 and span 5 give tin = 14, tout = 10. Without it, padding 1 gives tin =
  // 12, tout = 8.
  int64_t left = o.causal ? span - 1 : o.padding;
  int64_t tin = t + (o.causal ? span - 1 : 2 * o.padding);
  if (k < 1 || tin < span) return fail("conv1d: input shorter than the kernel span");
  int64_t tout = (tin - span) / o.stride + 1;
  Shape os = o.channels_last ? Shape{b, tout, cout} : Shape{b, cout, tout};
  VELKOR_TRY(out, empty(ctx, DType::F32, os));
  if (out.numel() == 0) return out;
  VELKOR_CHECK(check_u32(out.numel(), "conv1d"));
  VELKOR_CHECK(check_u32(x.numel(), "conv1d"));
  const uint64_t usable = ctx.limits().max_storage_range - ctx.limits().storage_offset_align;
  // One oversized tensor is enough to leave the single dispatch, since bind_all could refuse it.
  // The pieces write into the out allocated above.
  if (std::max({x.nbytes(), w.nbytes(), out.nbytes()}) > usable) {
    VELKOR_CHECK(conv1d_in_pieces(ctx, x, w, bias, o, left, out));
    return out;
  }
  VELKOR_TRY(bx, bind_all(ctx, x));
  VELKOR_TRY(bw, bind_all(ctx, w));
  VELKOR_TRY(bo, bind_all(ctx, out));
  DTensor dummy;
  VELKOR_TRY(bb, bind_or_dummy(ctx, bias, dummy));
  // The last entry says whether the bias is real, because its binding is filled with a dummy when
  // it is not.
  uint32_t pc[] = {uint32_t(b), uint32_t(cin), uint32_t(cout), uint32_t(t), uint32_t(tout), uint32_t(k),
                   uint32_t(o.stride), uint32_t(left), uint32_t(o.dilation), uint32_t(o.groups),
                   bx.shift, bw.shift, bb.shift, bo.shift, bias.defined() ? 1u : 0u};
  uint32_t spec[] = {float_code(w.dtype), bias.defined() ? float_code(bias.dtype) : 0u, o.channels_last ? 1u : 0u};
  BufferRange r[] = {bx.range, bw.range, bb.range, bo.range};
  VELKOR_CHECK(launch(ctx, "conv1d", spec, r, pc, sizeof pc, (uint64_t(out.numel()) + 255) / 256));
  return out;
}

Result<DTensor> conv_transpose1d(Context& ctx, const DTensor& x, const DTensor& w, const DTensor& bias,
                                 const ConvTranspose1dOptions& o) {
  if (!x.defined() || x.dtype != DType::F32 || x.rank() != 3) return fail("conv_transpose1d: input must be 3-D f32");
  if (!w.defined() || !is_float(w.dtype) || w.rank() != 3) return fail("conv_transpose1d: weight must be 3-D float");
  if (o.stride < 1 || o.dilation < 1 || o.groups < 1 || o.padding < 0 || o.output_padding < 0 || o.trim_left < 0 ||
      o.trim_right < 0)
    return fail("conv_transpose1d: bad options");
  int64_t b = x.dim(0), cin = x.dim(1), t = x.dim(2), k = w.dim(2);
  // The weight is [cin, cout / groups, k], with input channels first, unlike conv1d.
  if (w.dim(0) != cin || cin % o.groups) return fail("conv_transpose1d: weight does not fit");
  int64_t cout = w.dim(1) * o.groups;
  if (bias.defined() && (!is_float(bias.dtype) || bias.numel() != cout)) return fail("conv_transpose1d: bias does not fit");
  // t = 4, stride 2, padding 1, k = 4, dilation 1 and no output padding give 6 - 2 + 3 + 0 + 1 =
  // 8. The trims then cut both ends and may leave an empty output, but not a negative length.
  int64_t tfull = (t - 1) * o.stride - 2 * o.padding + o.dilation * (k - 1) + o.output_padding + 1;
  int64_t tout = tfull - o.trim_left - o.trim_right;
  if (t < 1 || k < 1 || tout < 0) return fail("conv_transpose1d: no output");
  VELKOR_TRY(out, empty(ctx, DType::F32, Shape{b, cout, tout}));
  if (out.numel() == 0) return out;
  VELKOR_CHECK(check_u32(out.numel(), "conv_transpose1d"));
  VELKOR_CHECK(check_u32(x.numel(), "conv_transpose1d"));
  VELKOR_TRY(bx, bind_all(ctx, x));
  VELKOR_TRY(bw, bind_all(ctx, w));
  VELKOR_TRY(bo, bind_all(ctx, out));
  DTensor dummy;
  VELKOR_TRY(bb, bind_or_dummy(ctx, bias, dummy));
  // Trimming on the left acts as more padding there, so the two are summed; trim_right shows only
  // in the smaller tout.
  uint32_t pc[] = {uint32_t(b), uint32_t(cin), uint32_t(cout), uint32_t(t), uint32_t(tout), uint32_t(k),
                   uint32_t(o.stride), uint32_t(o.padding + o.trim_left), uint32_t(o.dilation), uint32_t(o.groups),
                   bx.shift, bw.shift, bb.shift, bo.shift, bias.defined() ? 1u : 0u};
  uint32_t spec[] = {float_code(w.dtype), bias.defined() ? float_code(bias.dtype) : 0u};
  BufferRange r[] = {bx.range, bw.range, bb.range, bo.range};
  VELKOR_CHECK(launch(ctx, "conv_transpose1d", spec, r, pc, sizeof pc, (uint64_t(out.numel()) + 255) / 256));
  return out;
}

}  // namespace velkor::tensor::vulkan

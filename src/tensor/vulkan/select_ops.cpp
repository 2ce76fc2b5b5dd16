// Selection, per-channel activations and padding on the device.
#include <algorithm>

#include "tensor/vulkan/ops_internal.h"

namespace velkor::tensor::vulkan {

using namespace detail;

// Two broadcasts give the output shape: cond with a, then that result with b. All four tensors go
// through bind_all, with no splitting into pieces here, so each must fit one binding or the call
// fails.
Result<DTensor> where(Context& ctx, const DTensor& cond, const DTensor& a, const DTensor& b) {
  if (!cond.defined() || !a.defined() || !b.defined()) return fail("where on an undefined tensor");
  if (cond.dtype != DType::Bool) return fail("where: condition must be bool");
  if (a.dtype != b.dtype || dtype_size(a.dtype) != 4) return fail("where: 32-bit branches of one type on the device");
  VELKOR_TRY(s1, broadcast_shapes(cond.shape, a.shape));
  VELKOR_TRY(os, broadcast_shapes(s1, b.shape));
  VELKOR_TRY(out, empty(ctx, a.dtype, os));
  int64_t n = os.numel();
  if (n == 0) return out;
  VELKOR_CHECK(check_u32(n, "where"));
  // Passed to the shader as raw bytes by launch, so field order and types must stay in step with
  // what the shader reads.
  struct {
    uint32_t n, rank, c_off, a_off, b_off, o_off;
    uint32_t dims[5], sc[5], sa[5], sb[5];
  } pc{};
  pc.n = uint32_t(n);
  pc.rank = uint32_t(std::max(os.rank(), 1));
  auto sc = broadcast_strides(cond.shape, os), sa = broadcast_strides(a.shape, os), sb = broadcast_strides(b.shape, os);
  // A rank 0 result is sent as rank 1 with one element; the loop below does not run for it, so its
  // strides stay 0.
  pc.dims[0] = 1;
  for (int i = 0; i < os.rank(); ++i) {
    pc.dims[i] = uint32_t(os[i]);
    pc.sc[i] = sc[size_t(i)];
    pc.sa[i] = sa[size_t(i)];
    pc.sb[i] = sb[size_t(i)];
  }
  VELKOR_TRY(bc, bind_all(ctx, cond));
  VELKOR_TRY(ba, bind_all(ctx, a));
  VELKOR_TRY(bb, bind_all(ctx, b));
  VELKOR_TRY(bo, bind_all(ctx, out));
  pc.c_off = bc.shift;
  pc.a_off = ba.shift;
  pc.b_off = bb.shift;
  pc.o_off = bo.shift;
  BufferRange r[] = {bc.range, ba.range, bb.range, bo.range};
  // Groups cover 256 elements each, rounded up: n = 1000 gives 4.
  VELKOR_CHECK(launch(ctx, "select", {}, r, &pc, sizeof pc, (uint64_t(n) + 255) / 256));
  return out;
}

// The fill value becomes a rank 0 tensor of x's type that where broadcasts, so where's 32-bit
// limit applies here too.
Result<DTensor> masked_fill(Context& ctx, const DTensor& x, const DTensor& mask, double value) {
  if (!x.defined() || !mask.defined() || mask.dtype != DType::Bool) return fail("masked_fill: bad arguments");
  VELKOR_TRY(v, full(ctx, x.dtype, Shape{}, value));
  VELKOR_TRY(out, where(ctx, mask, v, x));
  // Broadcasting may enlarge x: x [3] with mask [2, 3] gives [2, 3], which is refused here.
  if (!(out.shape == x.shape)) return fail("masked_fill: mask does not broadcast to the input");
  return out;
}

namespace {

// Element e takes parameter (e / inner) % count, where inner is the product of the dimensions
// after the channel axis. For x [2, 3, 4] and axis 1, count is 3 and inner 4, so element 20 uses
// parameter 2. A single parameter serves the whole tensor, and channel_axis is then not looked at.
Result<DTensor> channel_op(Context& ctx, uint32_t mode, const DTensor& x, const DTensor& a, const DTensor& b,
                           int channel_axis) {
  if (!x.defined() || x.dtype != DType::F32) return fail("channel op: f32 input on the device");
  if (!a.defined() || !is_float(a.dtype) || !is_float(b.dtype) || b.numel() != a.numel())
    return fail("channel op: bad parameters");
  int64_t count = a.numel(), inner = 1;
  if (count != 1) {
    int axis = channel_axis < 0 ? channel_axis + x.rank() : channel_axis;
    if (axis < 0 || axis >= x.rank() || x.dim(axis) != count) return fail("channel op: parameters do not fit");
    for (int i = axis + 1; i < x.rank(); ++i) inner *= x.dim(i);
  }
  VELKOR_TRY(out, empty(ctx, DType::F32, x.shape));
  int64_t n = x.numel();
  if (n == 0) return out;
  VELKOR_CHECK(check_u32(n, "channel op"));
  VELKOR_TRY(ba, bind_all(ctx, a));
  VELKOR_TRY(bb, bind_all(ctx, b));
  uint32_t spec[] = {mode, float_code(a.dtype), float_code(b.dtype)};
  // Past one binding: pieces of whole channel blocks (any run with one parameter).
  const int64_t usable = int64_t((ctx.limits().max_storage_range - ctx.limits().storage_offset_align) / 4);
  const int64_t block = count == 1 ? 256 : count * inner;
  // Pieces start at a multiple of block, so the channel index can restart from 0 in each. With
  // usable 1000 and block 300, per is 900, and n = 2400 runs as 900, 900 and 600. It is 0 when a
  // single block exceeds usable.
  const int64_t per = n <= usable ? n : usable / block * block;
  if (per == 0) {
    // Runs within one channel: its parameters bound on their own (one channel then).
    const int64_t run = usable / 256 * 256;
    for (int64_t e = 0; e < n; e += inner) {
      const uint64_t ch = uint64_t((e / inner) % count);
      VELKOR_TRY(ba1, bind(ctx, a, ch, 1));
      VELKOR_TRY(bb1, bind(ctx, b, ch, 1));
      for (int64_t e0 = e; e0 < e + inner; e0 += run) {
        const int64_t cnt = std::min(run, e + inner - e0);
        VELKOR_TRY(bx, bind(ctx, x, uint64_t(e0), uint64_t(cnt)));
        VELKOR_TRY(by, bind(ctx, out, uint64_t(e0), uint64_t(cnt)));
        // A count of 1 makes the whole run use the one parameter bound for this channel.
        uint32_t pc[] = {uint32_t(cnt), 1u, uint32_t(inner), bx.shift, ba1.shift, bb1.shift, by.shift};
        BufferRange r[] = {bx.range, ba1.range, bb1.range, by.range};
        VELKOR_CHECK(launch(ctx, "channel", spec, r, pc, sizeof pc, (uint64_t(cnt) + 255) / 256));
      }
    }
    return out;
  }
  for (int64_t e0 = 0; e0 < n; e0 += per) {
    const int64_t cnt = std::min(per, n - e0);
    VELKOR_TRY(bx, bind(ctx, x, uint64_t(e0), uint64_t(cnt)));
    VELKOR_TRY(by, bind(ctx, out, uint64_t(e0), uint64_t(cnt)));
    uint32_t pc[] = {uint32_t(cnt), uint32_t(count), uint32_t(inner), bx.shift, ba.shift, bb.shift, by.shift};
    BufferRange r[] = {bx.range, ba.range, bb.range, by.range};
    VELKOR_CHECK(launch(ctx, "channel", spec, r, pc, sizeof pc, (uint64_t(cnt) + 255) / 256));
  }
  return out;
}

}  // namespace

Result<DTensor> prelu(Context& ctx, const DTensor& x, const DTensor& weight, int channel_axis) {
  // The operation takes two parameter tensors, so weight fills both slots.
  return channel_op(ctx, 0, x, weight, weight, channel_axis);
}

Result<DTensor> snake(Context& ctx, const DTensor& x, const DTensor& alpha, const DTensor& beta, int channel_axis) {
  // Without beta, alpha serves as both parameters.
  return channel_op(ctx, 1, x, alpha, beta.defined() ? beta : alpha, channel_axis);
}

// Lays whole copies end to end: [1, 2] twice gives [1, 2, 1, 2]. Zero times returns an axis of
// length 0 with nothing copied.
Result<DTensor> repeat(Context& ctx, const DTensor& x, int axis, int64_t times) {
  if (!x.defined() || times < 0) return fail("repeat: bad arguments");
  int r = x.rank();
  axis = axis < 0 ? axis + r : axis;
  if (axis < 0 || axis >= r) return fail("repeat: axis out of range");
  Shape os = x.shape;
  os[axis] = x.dim(axis) * times;
  VELKOR_TRY(out, empty(ctx, x.dtype, os));
  for (int64_t i = 0; i < times; ++i) VELKOR_CHECK(assign_slice(ctx, out, axis, i * x.dim(axis), x));
  return out;
}

Result<DTensor> pad(Context& ctx, const DTensor& x, int axis, int64_t before, int64_t after, double value) {
  if (!x.defined() || before < 0 || after < 0) return fail("pad: bad arguments");
  int r = x.rank();
  axis = axis < 0 ? axis + r : axis;
  if (axis < 0 || axis >= r) return fail("pad: axis out of range");
  Shape os = x.shape;
  os[axis] = x.dim(axis) + before + after;
  // The fill must come before the copy, which overwrites the middle. Length 4 with before 2 and
  // after 1 gives 7, with x at positions 2 to 5.
  VELKOR_TRY(out, full(ctx, x.dtype, os, value));
  VELKOR_CHECK(assign_slice(ctx, out, axis, before, x));
  return out;
}

}  // namespace velkor::tensor::vulkan

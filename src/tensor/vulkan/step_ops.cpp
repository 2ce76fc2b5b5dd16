// The step-order decoder operations on the device, in the same arithmetic order as
// the CPU's (so a token decoded on either gives the same bits where the device's
// fused multiply-add, division and square root are IEEE, as on the software driver).
#include <algorithm>
#include <cmath>

#include "tensor/vulkan/ops_internal.h"

namespace velkor::tensor::vulkan {

using namespace detail;

namespace {
// Push constants of the row product, 16 words in the order the shader reads them. rowdot_into
// leaves the three _bs fields and tiles_n at zero and sets batch to 1.
struct LinearPush {
  uint32_t M, N, K;
  uint32_t a_off, lda, a_bs;
  uint32_t b_off, ldb, b_bs;
  uint32_t c_off, ldc, c_bs;
  uint32_t bias_off;
  uint32_t batch;
  uint32_t flags;
  uint32_t tiles_n;
};

// The form of a step-order shader that gives the CPU's bits on this device: the
// C library's exp needs 64-bit floats ("64"), a device whose fma() rounds twice
// gets the emulated one ("e" for attention, where both apply).
Result<std::string> step_shader(Context& ctx, const std::string& base) {
  VELKOR_TRY(fused, ctx.fused_fma());
  bool f64 = ctx.limits().float64;
  if (base == "rowdot") {
    // CPU-like devices: one invocation per row (no barriers).
    std::string b = ctx.limits().cpu_style ? "rowdot_rows" : "rowdot";
    // The row product turns to 64-bit floats only where fma() is not fused. A CPU-like device with
    // float64 and no fused fma therefore starts from rowdot_rows64.
    return weight_shader(ctx, !fused && f64 ? b + "64" : b);
  }
  // Without 64-bit floats the plain shader is the only form, whatever fma() does.
  if (!f64) return base;
  return base + (fused ? "64" : "64e");
}

}  // namespace

// Multiplies each last-axis row of x by rows r0 to r1 (exclusive) of w, adds the bias if there is
// one, and writes into the caller's out. For x [2,3,8] and rows 4 to 10 of w there are 48 / 8 = 6
// tokens and 6 rows, so out must hold 36 floats. Only the element count of out is checked, not its
// shape.
Status rowdot_into(Context& ctx, const DTensor& x, const DTensor& w, int64_t r0, int64_t r1, const DTensor& bias,
                   DTensor& out) {
  if (!x.defined() || x.dtype != DType::F32 || x.rank() < 1) return fail("rowdot: input must be f32 [..., in]");
  if (!w.defined() || !is_float(w.dtype) || w.rank() != 2) return fail("rowdot: weight must be a float [out, in] matrix");
  int64_t k = x.dim(-1);
  if (w.dim(1) != k) return fail("rowdot: input width does not match the weight");
  if (r0 < 0 || r1 < r0 || r1 > w.dim(0)) return fail("rowdot: rows out of range");
  // The bias covers all rows of w, not just the requested range, which is why its offset below
  // includes r0.
  if (bias.defined() && (!is_float(bias.dtype) || bias.numel() != w.dim(0))) return fail("rowdot: bias does not fit");
  int64_t tokens = k == 0 ? 0 : x.numel() / k;
  int64_t n = r1 - r0;
  if (!out.defined() || out.dtype != DType::F32 || out.numel() != tokens * n) return fail("rowdot: output shape");
  if (tokens == 0 || n == 0) return ok();
  if (k == 0) return ctx.fill(out.buf, out.offset, (out.nbytes() + 3) / 4 * 4, 0u);
  VELKOR_CHECK(check_u32(x.numel(), "rowdot"));
  VELKOR_CHECK(check_u32(out.numel(), "rowdot"));
  const uint64_t es = dtype_size(w.dtype);
  // Vulkan wants storage offsets aligned, so a binding may have to begin up to one alignment step
  // before the data. That much is kept free for the shift.
  const uint64_t range = weight_binding_bytes(ctx) - ctx.limits().storage_offset_align;
  if (uint64_t(k) * es > range) return fail("rowdot: a weight row exceeds one binding");
  // The number of weight rows that fit one binding: with a range of 1,000,000 bytes and rows of
  // 8192 bytes this is 122. Longer row ranges are split by the inner loop.
  int64_t per = std::max<int64_t>(1, int64_t(range / (uint64_t(k) * es)));
  DTensor dummy;
  // The shader's bias slot is filled even when there is no bias, and the flag below then marks it
  // as absent. dummy is declared outside the loops, so it lasts through all their launches.
  VELKOR_TRY(bb, bind_or_dummy(ctx, bias, dummy));
  VELKOR_TRY(shader, step_shader(ctx, "rowdot"));
  // Tokens go in blocks of up to four: 10 tokens run as 4, 4 and 2. Each launch writes its own
  // patch of out, one block of tokens by one run of weight rows.
  for (int64_t t0 = 0; t0 < tokens; t0 += 4) {
    int64_t mt = std::min<int64_t>(4, tokens - t0);
    VELKOR_TRY(bx, bind(ctx, x, uint64_t(t0 * k), uint64_t(mt * k)));
    VELKOR_TRY(by, bind(ctx, out, uint64_t(t0 * n), uint64_t(mt * n)));
    for (int64_t c = 0; c < n; c += per) {
      int64_t nc = std::min(per, n - c);
      VELKOR_TRY(bw, bind_weight(ctx, w, uint64_t((r0 + c) * k), uint64_t(nc * k)));
      LinearPush p{};
      p.M = uint32_t(mt);
      p.N = uint32_t(nc);
      p.K = uint32_t(k);
      p.a_off = bx.shift;
      p.lda = uint32_t(k);
      p.b_off = bw.shift;
      p.ldb = uint32_t(k);
      // The start moves right by c while the row stride stays n, the full output width. Successive
      // runs of weight rows thus fill neighbouring columns of the same token rows.
      p.c_off = by.shift + uint32_t(c);
      p.ldc = uint32_t(n);
      p.bias_off = bb.shift + uint32_t(r0 + c);
      p.batch = 1;
      p.flags = bias.defined() ? 1u : 0u;
      // The block's token count is a specialization constant as well, so a shorter last block gets
      // its own pipeline variant.
      uint32_t spec[] = {float_code(w.dtype), bias.defined() ? float_code(bias.dtype) : 0u, 1u, uint32_t(mt)};
      BufferRange r[] = {bx.range, bw.range, by.range, bb.range};
      // On CPU-like devices one group takes 64 rows, so 130 rows need 3 groups. Elsewhere each row
      // has a group of its own.
      uint64_t groups = ctx.limits().cpu_style ? (uint64_t(nc) + 63) / 64 : uint64_t(nc);
      VELKOR_CHECK(launch(ctx, shader, spec, r, &p, sizeof p, groups));
    }
  }
  return ok();
}

// Treats the last axis as the row and runs one workgroup per row: [2,5,64] gives 10 groups. The
// weight w is optional. A last axis of length 0 counts as no rows, which avoids the division and
// returns the empty output.
Result<DTensor> rms_norm_sequential(Context& ctx, const DTensor& x, const DTensor& w, float eps) {
  if (!x.defined() || x.dtype != DType::F32 || x.rank() < 1) return fail("rms_norm: input must be f32");
  int64_t n = x.dim(-1);
  if (w.defined() && (!is_float(w.dtype) || w.numel() != n)) return fail("rms_norm: weight does not match");
  VELKOR_TRY(out, empty(ctx, DType::F32, x.shape));
  int64_t rows = n == 0 ? 0 : x.numel() / n;
  if (rows == 0) return out;
  VELKOR_CHECK(check_u32(x.numel(), "rms_norm"));
  VELKOR_TRY(bx, bind_all(ctx, x));
  VELKOR_TRY(by, bind_all(ctx, out));
  DTensor dummy;
  VELKOR_TRY(bw, bind_or_dummy(ctx, w, dummy));
  struct {
    uint32_t rows, n, x_off, y_off, w_off;
    float eps;
  } pc{uint32_t(rows), uint32_t(n), bx.shift, by.shift, bw.shift, eps};
  // The second constant tells the shader whether a weight exists. The type code 0 used without one
  // is only a filler, so it must not be read alone.
  uint32_t spec[] = {w.defined() ? float_code(w.dtype) : 0u, w.defined() ? 1u : 0u};
  BufferRange r[] = {bx.range, by.range, bw.range};
  VELKOR_CHECK(launch(ctx, "rms_seq", spec, r, &pc, sizeof pc, uint64_t(rows)));
  return out;
}

// Combines gate and up element by element. The shapes must be identical, as nothing is broadcast
// here.
Result<DTensor> swiglu(Context& ctx, const DTensor& g, const DTensor& u) {
  if (!g.defined() || !u.defined() || g.dtype != DType::F32 || u.dtype != DType::F32 || !(g.shape == u.shape))
    return fail("swiglu: gate and up must be f32 of one shape");
  VELKOR_TRY(out, empty(ctx, DType::F32, g.shape));
  int64_t n = g.numel();
  if (n == 0) return out;
  VELKOR_CHECK(check_u32(n, "swiglu"));
  VELKOR_TRY(bg, bind_all(ctx, g));
  VELKOR_TRY(bu, bind_all(ctx, u));
  VELKOR_TRY(by, bind_all(ctx, out));
  uint32_t pc[] = {uint32_t(n), bg.shift, bu.shift, by.shift};
  BufferRange r[] = {bg.range, bu.range, by.range};
  // The variant depends on float64 alone. step_shader is not asked, so whether fma() is fused
  // plays no part.
  VELKOR_CHECK(launch(ctx, ctx.limits().float64 ? "swiglu64" : "swiglu", {}, r, pc, sizeof pc,
                      (uint64_t(n) + 255) / 256));
  return out;
}

// Queries come as [b, s, hq, d], but the cache as [b, hkv, cap, d], with the heads before the
// positions. The result has the shape of q.
Result<DTensor> ring_attention(Context& ctx, const DTensor& q, const DTensor& k, const DTensor& v,
                               const RingAttention& ring) {
  if (!q.defined() || q.dtype != DType::F32 || q.rank() != 4) return fail("ring_attention: q must be f32 [b, s, hq, d]");
  if (!k.defined() || !v.defined() || k.dtype != DType::F32 || k.rank() != 4 || !(v.shape == k.shape))
    return fail("ring_attention: keys and values must be f32 of one shape");
  int64_t b = q.dim(0), s = q.dim(1), hq = q.dim(2), d = q.dim(3), hkv = k.dim(1), cap = k.dim(2);
  // Query heads are shared out evenly over the cached heads: hq 8 with hkv 2 puts 4 query heads on
  // each. Testing hkv for zero first keeps the remainder defined.
  if (k.dim(0) != b || k.dim(3) != d || hkv == 0 || hq % hkv != 0) return fail("ring_attention: cache does not fit");
  // The ring must hold at least as many entries as there are query positions, and head must be a
  // slot inside the capacity. The max lets head 0 pass this test when the capacity is 0.
  if (ring.len < s || ring.len > cap || ring.head < 0 || ring.head >= std::max<int64_t>(cap, 1))
    return fail("ring_attention: ring out of range");
  VELKOR_TRY(out, empty(ctx, DType::F32, q.shape));
  // One workgroup serves one query head at one position of one batch entry, and each has len
  // floats of scratch. With b 1, s 2, hq 8 and len 100 that is 16 groups and 1600 floats.
  int64_t groups = b * s * hq;
  if (groups == 0 || d == 0) return out;
  VELKOR_CHECK(check_u32(k.numel(), "ring_attention"));
  VELKOR_CHECK(check_u32(groups * ring.len, "ring_attention"));
  VELKOR_TRY(scratch, empty(ctx, DType::F32, Shape{groups * std::max<int64_t>(ring.len, 1)}));
  VELKOR_TRY(bq, bind_all(ctx, q));
  VELKOR_TRY(bk, bind_all(ctx, k));
  VELKOR_TRY(bv, bind_all(ctx, v));
  VELKOR_TRY(bo, bind_all(ctx, out));
  VELKOR_TRY(bs, bind_all(ctx, scratch));
  // The push constants carry no offset for the scratch buffer, so the shader could not be told of
  // a shift.
  if (bs.shift) return fail("ring_attention: scratch misaligned");
  // A negative window is sent as 0. A divisor that is not above zero, NaN included, is replaced by
  // the square root of d, so d 64 gives 8.
  struct {
    uint32_t b, s, hq, hkv, d, cap, head, len, window;
    float divisor;
    uint32_t q_off, k_off, v_off, o_off;
  } pc{uint32_t(b), uint32_t(s), uint32_t(hq), uint32_t(hkv), uint32_t(d), uint32_t(cap), uint32_t(ring.head),
       uint32_t(ring.len), uint32_t(std::max<int64_t>(ring.window, 0)),
       ring.divisor > 0.0f ? ring.divisor : std::sqrt(float(d)), bq.shift, bk.shift, bv.shift, bo.shift};
  BufferRange r[] = {bq.range, bk.range, bv.range, bo.range, bs.range};
  VELKOR_TRY(shader, step_shader(ctx, "ring_attention"));
  VELKOR_CHECK(launch(ctx, shader, {}, r, &pc, sizeof pc, uint64_t(groups)));
  return out;
}

}  // namespace velkor::tensor::vulkan

// Linear layers and matrix products on the device. A weight larger than one
// storage binding is bound in pieces: blocks of output rows for [out, in]
// weights, blocks of input rows for [in, out] weights (the later pieces add into
// the output, in order).
#include <algorithm>

#include "tensor/vulkan/ops_internal.h"

namespace velkor::tensor::vulkan {

using namespace detail;

namespace {

// Up to this many input rows take the matrix-vector kernel; more go to the tiled product.
constexpr int64_t kMatvecMaxRows = 4;

// Push constants shared by the `matvec`, `gemm` and `gemm_rows` shaders, so field order and width
// are part of their interface. Offsets and strides count elements, not bytes: `ld*` steps from row
// to row, `*_bs` from one batch entry to the next.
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

// One dispatch: rows [m0, m0 + M) of x against the weight block, writing columns
// [col0, col0 + N) of y (relative to r0), k in [k0, k0 + K).
struct Piece {
  int64_t col0, ncols;  // output columns, counted from r0
  // Input columns this piece sums over; fewer than the full width only for [in, out] weights.
  int64_t k0, klen;
  uint64_t w_first, w_count;  // weight elements bound
  // Set on the later pieces of an [in, out] weight, which add to the sums already in y.
  bool accumulate;
};

// The tiled kernel on GPUs; on CPU-like devices one 4 x 4 block per invocation.
Status launch_gemm(Context& ctx, std::span<const uint32_t> spec, std::span<const BufferRange> r, const LinearPush& p,
                   uint64_t m, uint64_t n, uint64_t batch) {
  if (ctx.limits().cpu_style) {
    // Work is counted in 4 x 4 output blocks, 64 to a group: `m` 10 and `n` 100 make 3 · 25 = 75
    // blocks, so 2 groups.
    uint64_t blocks = batch * ((m + 3) / 4) * ((n + 3) / 4);
    return launch(ctx, "gemm_rows", spec, r, &p, sizeof p, (blocks + 63) / 64);
  }
  // One group per 64 x 64 output tile. The caller must have set `tiles_n`: `m` 100 and `n` 130
  // give 2 · 3 = 6 groups.
  uint64_t groups = batch * ((m + 63) / 64) * p.tiles_n;
  return launch(ctx, "gemm", spec, r, &p, sizeof p, groups);
}

// Cuts only the weight. `x2` and `y2` are bound whole, so the caller must pass row blocks that
// each fit one binding, and a `k` above 0, since `k` is a divisor below.
Status run_linear(Context& ctx, const DTensor& x2, int64_t m, int64_t k, const DTensor& w,
                  bool trans_b, int64_t n_total, int64_t r0, int64_t r1, const DTensor& bias,
                  DTensor& y2) {
  const int64_t ncols = r1 - r0;
  if (m == 0 || ncols == 0) return ok();
  VELKOR_CHECK(check_u32(m * k, "linear"));
  VELKOR_CHECK(check_u32(m * ncols, "linear"));
  const uint64_t es = dtype_size(w.dtype);
  const bool matvec = m <= kMatvecMaxRows;
  // Only the matrix-vector kernel reads its weight through texels.
  const uint64_t range = (matvec ? weight_binding_bytes(ctx) : ctx.limits().max_storage_range) -
                         ctx.limits().storage_offset_align;
  std::vector<Piece> pieces;
  if (trans_b) {
    // rows of W are output columns
    int64_t per = std::max<int64_t>(1, int64_t(range / (uint64_t(k) * es)));
    // The quotient above is raised to at least 1, so this test is what turns away a row that does
    // not fit.
    if (uint64_t(k) * es > range) return fail("linear: one weight row of {} bytes exceeds a storage binding", k * es);
    for (int64_t c = 0; c < ncols; c += per) {
      int64_t nc = std::min(per, ncols - c);
      // Pieces write separate output columns, so none accumulates. With 500 rows per binding, 1200
      // columns become 500, 500 and 200.
      pieces.push_back({c, nc, 0, k, uint64_t((r0 + c) * k), uint64_t(nc * k), false});
    }
  } else {
    // Rows are bound at full width even when only `r0`..`r1` is wanted; `b_off` picks out the
    // columns later.
    int64_t row_elems = n_total;
    int64_t per = std::max<int64_t>(1, int64_t(range / (uint64_t(row_elems) * es)));
    if (uint64_t(row_elems) * es > range) return fail("linear: one weight row of {} bytes exceeds a storage binding", row_elems * es);
    for (int64_t kk = 0; kk < k; kk += per) {
      int64_t kl = std::min(per, k - kk);
      // Each piece covers all the output columns but only part of the sum, so the first writes and
      // the rest add, in this order.
      pieces.push_back({0, ncols, kk, kl, uint64_t(kk * row_elems), uint64_t(kl * row_elems), kk > 0});
    }
  }
  VELKOR_TRY(bx, bind_all(ctx, x2));
  VELKOR_TRY(by, bind_all(ctx, y2));
  DTensor dummy;
  VELKOR_TRY(bb, bind_or_dummy(ctx, bias, dummy));
  for (const Piece& pc : pieces) {
    VELKOR_TRY(bw, matvec ? bind_weight(ctx, w, pc.w_first, pc.w_count) : bind(ctx, w, pc.w_first, pc.w_count));
    LinearPush p{};
    p.M = uint32_t(m);
    p.N = uint32_t(pc.ncols);
    p.K = uint32_t(pc.klen);
    // Moves to the first input column of the piece; `lda` stays the full width, because the rows
    // of x are not cut.
    p.a_off = bx.shift + uint32_t(pc.k0);
    p.lda = uint32_t(k);
    // An [out, in] piece is already bound from row `r0` + `col0`, so only the [in, out] layout
    // needs a column shift.
    p.b_off = bw.shift + (trans_b ? 0u : uint32_t(r0 + pc.col0));
    p.ldb = uint32_t(trans_b ? k : n_total);
    p.c_off = by.shift + uint32_t(pc.col0);
    p.ldc = uint32_t(ncols);
    // The bias has an entry for every output of the weight, so it is indexed from 0 and not from
    // `r0`.
    p.bias_off = bb.shift + uint32_t(r0 + pc.col0);
    p.batch = 1;
    p.flags = (bias.defined() && !pc.accumulate ? 1u : 0u) | (pc.accumulate ? 2u : 0u);
    uint32_t bt = float_code(w.dtype), biast = bias.defined() ? float_code(bias.dtype) : 0u;
    BufferRange r[] = {bx.range, bw.range, by.range, bb.range};
    if (matvec) {
      // With subgroups, one subgroup per [out, in] column: 256 / subgroup size per group.
      uint32_t sg = ctx.limits().subgroup_size;
      uint32_t rows = (trans_b && sg) ? std::max<uint32_t>(1, 256 / sg) : 1u;
      uint32_t spec[] = {bt, biast, trans_b ? 1u : 0u, uint32_t(m), rows};
      // With subgroups of 32 a group handles 8 output columns, so 100 columns take 13 groups. The
      // [in, out] form takes 128 columns per group: 300 columns need 3.
      uint64_t groups = trans_b ? (uint64_t(pc.ncols) + rows - 1) / rows : uint64_t((pc.ncols + 127) / 128);
      VELKOR_CHECK(launch(ctx, weight_shader(ctx, "matvec"), spec, r, &p, sizeof p, groups));
    } else {
      p.tiles_n = uint32_t((pc.ncols + 63) / 64);
      uint32_t spec[] = {bt, biast, trans_b ? 1u : 0u};
      VELKOR_CHECK(launch_gemm(ctx, spec, r, p, uint64_t(m), uint64_t(pc.ncols), 1));
    }
  }
  return ok();
}

// Also hands back the input width `k` and the weight's full output count `n`; use them only when
// the check succeeds.
Status check_linear(const DTensor& x, const DTensor& w, WeightLayout layout, int64_t r0, int64_t r1,
                    const DTensor& bias, int64_t& k, int64_t& n) {
  if (!x.defined() || x.dtype != DType::F32 || x.rank() < 1) return fail("linear: input must be f32");
  if (!w.defined() || w.rank() != 2 || !is_float(w.dtype)) return fail("linear: weight must be a 2-D float tensor");
  k = x.dim(-1);
  n = layout == WeightLayout::OutIn ? w.dim(0) : w.dim(1);
  int64_t wk = layout == WeightLayout::OutIn ? w.dim(1) : w.dim(0);
  if (wk != k) return fail("linear: input width {} does not match the weight {}", k, w.shape.to_string());
  if (r0 < 0 || r1 < r0 || r1 > n) return fail("linear: rows {}..{} out of range for {} outputs", r0, r1, n);
  // The bias must match all `n` outputs, even for a partial row range.
  if (bias.defined() && (bias.numel() != n || !is_float(bias.dtype)))
    return fail("linear: bias of shape {} for {} outputs", bias.shape.to_string(), n);
  return ok();
}

}  // namespace

Status linear_into(Context& ctx, const DTensor& x, const DTensor& weight, WeightLayout layout, int64_t r0,
                   int64_t r1, const DTensor& bias, DTensor& out) {
  int64_t k, n;
  VELKOR_CHECK(check_linear(x, weight, layout, r0, r1, bias, k, n));
  int64_t m = 1;
  for (int i = 0; i + 1 < x.rank(); ++i) m *= x.dim(i);
  if (!out.defined() || out.dtype != DType::F32 || out.numel() != m * (r1 - r0))
    return fail("linear_into: output must be f32 with {} x {} elements", m, r1 - r0);
  if (k == 0) return ctx.fill(out.buf, out.offset, (out.nbytes() + 3) / 4 * 4, 0u);
  const bool trans_b = layout == WeightLayout::OutIn;
  // Inputs or outputs past one binding: blocks of rows, each a product of its own.
  const uint64_t usable = ctx.limits().max_storage_range - ctx.limits().storage_offset_align;
  // The same row count cuts input and output, so the wider of the two rows decides it. With `k`
  // 4096, 1024 outputs and 1,000,000 usable bytes, a row counts as 16384 bytes and a block holds
  // 61 rows.
  const uint64_t row_bytes = uint64_t(std::max(k, r1 - r0)) * 4;
  if (uint64_t(m) * row_bytes <= usable) return run_linear(ctx, x, m, k, weight, trans_b, n, r0, r1, bias, out);
  const int64_t per = int64_t(usable / row_bytes);
  if (per == 0) return fail("linear: one row of {} bytes exceeds a storage binding", row_bytes);
  VELKOR_TRY(x2, x.reshape(Shape{m, k}));
  VELKOR_TRY(y2, out.reshape(Shape{m, r1 - r0}));
  // The kernel is chosen per block: 125 rows at 61 per block leave a last block of 3, which takes
  // the matrix-vector path.
  for (int64_t m0 = 0; m0 < m; m0 += per) {
    VELKOR_TRY(xb, x2.rows(m0, std::min(m, m0 + per)));
    VELKOR_TRY(yb, y2.rows(m0, std::min(m, m0 + per)));
    VELKOR_CHECK(run_linear(ctx, xb, xb.dim(0), k, weight, trans_b, n, r0, r1, bias, yb));
  }
  return ok();
}

Result<DTensor> linear_rows(Context& ctx, const DTensor& x, const DTensor& weight, WeightLayout layout,
                            int64_t r0, int64_t r1, const DTensor& bias) {
  int64_t k, n;
  // Checked before the output is allocated, since a bad row range would give a bad shape.
  VELKOR_CHECK(check_linear(x, weight, layout, r0, r1, bias, k, n));
  Shape os = x.shape;
  os[-1] = r1 - r0;
  VELKOR_TRY(out, empty(ctx, DType::F32, os));
  VELKOR_CHECK(linear_into(ctx, x, weight, layout, r0, r1, bias, out));
  return out;
}

Result<DTensor> linear(Context& ctx, const DTensor& x, const DTensor& weight, WeightLayout layout,
                       const DTensor& bias) {
  // Needed ahead of `check_linear`, because the weight's dimensions are read on the next line.
  if (!weight.defined() || weight.rank() != 2) return fail("linear: weight must be a 2-D float tensor");
  int64_t n = layout == WeightLayout::OutIn ? weight.dim(0) : weight.dim(1);
  return linear_rows(ctx, x, weight, layout, 0, n, bias);
}

// Operands are not cut into pieces here: each is bound whole and a single dispatch covers the
// entire batch.
Result<DTensor> matmul(Context& ctx, const DTensor& a, const DTensor& b, bool transpose_b) {
  if (!a.defined() || a.dtype != DType::F32 || a.rank() < 2) return fail("matmul: a must be f32 of rank >= 2");
  if (!b.defined() || !is_float(b.dtype) || b.rank() < 2) return fail("matmul: b must be a float tensor of rank >= 2");
  int64_t m = a.dim(-2), k = a.dim(-1);
  int64_t bk = transpose_b ? b.dim(-1) : b.dim(-2), n = transpose_b ? b.dim(-2) : b.dim(-1);
  if (bk != k) return fail("matmul: {} and {} do not chain", a.shape.to_string(), b.shape.to_string());
  // Batch dimensions broadcast.
  std::vector<int64_t> ad = a.shape.to_vector(), bd = b.shape.to_vector();
  ad.resize(ad.size() - 2);
  bd.resize(bd.size() - 2);
  VELKOR_TRY(as, Shape::make(ad));
  VELKOR_TRY(bs, Shape::make(bd));
  VELKOR_TRY(batch_shape, broadcast_shapes(as, bs));
  std::vector<int64_t> od = batch_shape.to_vector();
  od.push_back(m);
  od.push_back(n);
  VELKOR_TRY(oshape, Shape::make(od));
  VELKOR_TRY(out, empty(ctx, DType::F32, oshape));
  int64_t batch = batch_shape.numel();
  if (out.numel() == 0) return out;
  // A sum over no terms is zero, so the output is filled and nothing is dispatched.
  if (k == 0) {
    VELKOR_CHECK(ctx.fill(out.buf, out.offset, (out.nbytes() + 3) / 4 * 4, 0u));
    return out;
  }
  VELKOR_CHECK(check_u32(a.numel(), "matmul"));
  VELKOR_CHECK(check_u32(b.numel(), "matmul"));
  VELKOR_CHECK(check_u32(out.numel(), "matmul"));
  // A batch pattern the strides express directly: a's batch flat, b's either flat
  // with the same batch or broadcast (one matrix). Anything else expands b first.
  DTensor bb = b;
  // A single matrix, whatever its count of leading 1s, is reused through a batch stride of 0 and
  // needs no copy.
  bool b_bcast = bs.numel() == 1;
  // For example, batch [8, 3] against b's batch [3] expands b to [8, 3], as one stride cannot
  // describe the repeat.
  if (!b_bcast && !(bs == batch_shape)) {
    std::vector<int64_t> e = batch_shape.to_vector();
    e.push_back(b.dim(-2));
    e.push_back(b.dim(-1));
    VELKOR_TRY(es, Shape::make(e));
    VELKOR_TRY(x, expand(ctx, b, es));
    bb = x;
  }
  DTensor aa = a;
  // Unlike b, even a single a matrix is expanded, because `a_bs` is always `m` · `k`.
  if (!(as == batch_shape)) {
    std::vector<int64_t> e = batch_shape.to_vector();
    e.push_back(m);
    e.push_back(k);
    VELKOR_TRY(es, Shape::make(e));
    VELKOR_TRY(x, expand(ctx, a, es));
    aa = x;
  }
  VELKOR_TRY(ba, bind_all(ctx, aa));
  VELKOR_TRY(bw, bind_all(ctx, bb));
  VELKOR_TRY(bo, bind_all(ctx, out));
  DTensor dummy;
  // The kernel's fourth binding is the bias slot; `flags` stays 0, so neither bias nor
  // accumulation is asked for.
  VELKOR_TRY(bz, bind_dummy(ctx, dummy));
  LinearPush p{};
  p.M = uint32_t(m);
  p.N = uint32_t(n);
  p.K = uint32_t(k);
  p.a_off = ba.shift;
  p.lda = uint32_t(k);
  p.a_bs = uint32_t(m * k);
  p.b_off = bw.shift;
  // The row length of b as stored, which is `k` when b is transposed.
  p.ldb = uint32_t(transpose_b ? k : n);
  p.b_bs = b_bcast ? 0u : uint32_t(k * n);
  p.c_off = bo.shift;
  p.ldc = uint32_t(n);
  p.c_bs = uint32_t(m * n);
  p.batch = uint32_t(batch);
  p.tiles_n = uint32_t((n + 63) / 64);
  uint32_t spec[] = {float_code(b.dtype), 0u, transpose_b ? 1u : 0u};
  BufferRange r[] = {ba.range, bw.range, bo.range, bz.range};
  VELKOR_CHECK(launch_gemm(ctx, spec, r, p, uint64_t(m), uint64_t(n), uint64_t(batch)));
  return out;
}

}  // namespace velkor::tensor::vulkan

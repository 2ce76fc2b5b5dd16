// Channels-first 1-D convolutions whose input, weight or output is larger than
// one storage binding: per batch entry, blocks of output channels and times, each
// summed over blocks of input channels (the later blocks add into the output, in
// order); every piece binds only the rows and times it reads or writes.
#include <algorithm>

#include "tensor/vulkan/ops_internal.h"

namespace velkor::tensor::vulkan::detail {

namespace {

// One dispatch's share: batch entry `b`, then a first index and a count each for output channels,
// output times and input channels.
struct Piece {
  int64_t b, co0, kco, t0, kt, ci0, kci;
};

// Pieces in their order: per batch entry, output channel and time blocks, each
// over its input channel blocks in turn (the later ones add to the output).
template <typename F>
Status for_each_piece(int64_t B, int64_t cout, int64_t tout, int64_t cin, int64_t nco, int64_t nt, int64_t nci, F&& f) {
  // The input channel loop has to stay innermost: the piece with `ci0` = 0 starts an output block
  // and the later ones add to it. With `cin` = 10 and `nci` = 4 the blocks hold 4, 4 and 2
  // channels. A step of 0 would never advance, so the callers' fit checks keep steps at 1 or more.
  for (int64_t b = 0; b < B; ++b)
    for (int64_t co0 = 0; co0 < cout; co0 += nco)
      for (int64_t t0 = 0; t0 < tout; t0 += nt)
        for (int64_t ci0 = 0; ci0 < cin; ci0 += nci)
          VELKOR_CHECK(f(Piece{b, co0, std::min(nco, cout - co0), t0, std::min(nt, tout - t0), ci0,
                               std::min(nci, cin - ci0)}));
  return ok();
}

}  // namespace

Status conv1d_in_pieces(Context& ctx, const DTensor& x, const DTensor& w, const DTensor& bias,
                        const Conv1dOptions& o, int64_t left, DTensor& out) {
  if (o.channels_last || o.groups != 1) return fail("conv1d: only plain channels-first convolutions run in pieces");
  const int64_t B = x.dim(0), cin = x.dim(1), T = x.dim(2), cout = w.dim(0), K = w.dim(2), tout = out.dim(2);
  const int64_t span = o.dilation * (K - 1) + 1;
  // Binding offsets are multiples of the alignment, so a binding may have to start before its
  // first wanted element; one alignment unit is held back for that.
  const uint64_t usable = ctx.limits().max_storage_range - ctx.limits().storage_offset_align;
  const int64_t cap = int64_t(usable / 4), capw = int64_t(usable / dtype_size(w.dtype));
  // Below these sizes `nt` or `nci` could come out as 0 or negative.
  if (cap < span || capw < K) return fail("conv1d: one kernel span does not fit a binding");
  // Output times per piece, so that the input times they read fit too.
  const int64_t nt = std::min({tout, (cap - span) / o.stride + 1, cap});
  // The choice of `nt` keeps this within `cap`: with `cap` 1000, span 5 and stride 2, `nt` is at
  // most 498, which reads 497 · 2 + 5 = 999 times.
  const int64_t in_len = (nt - 1) * o.stride + span;
  // A binding over several channels also covers the times between them, so channels are grouped
  // only when a piece holds whole rows. With `cap` 1000 and `tout` 300 that gives 1 + 700 / 300 =
  // 3 rows.
  int64_t nco = nt == tout ? std::min(cout, 1 + (cap - nt) / tout) : 1;
  int64_t nci = std::min(cin, 1 + (cap - std::min(in_len, cap)) / std::max<int64_t>(T, 1));
  const int64_t wrow = cin * K;
  // Several output channels need whole weight rows bound; a single one may take part of its row.
  // This order matters, since the first limit can bring `nco` down to 1 and so make the second
  // apply. With `cin` 64, `K` 3 and `capw` 150, a row of 192 does not fit, and `nci` is at most
  // 50.
  if (nco > 1) nco = std::min(nco, std::max<int64_t>(1, capw / wrow));
  if (nco == 1) nci = std::min(nci, capw / K);
  DTensor dummy;
  VELKOR_TRY(bb, bind_or_dummy(ctx, bias, dummy));
  uint32_t spec[] = {float_code(w.dtype), bias.defined() ? float_code(bias.dtype) : 0u};
  return for_each_piece(B, cout, tout, cin, nco, nt, nci, [&](const Piece& piece) -> Status {
          const int64_t b = piece.b, co0 = piece.co0, kco = piece.kco, t0 = piece.t0, kt = piece.kt, ci0 = piece.ci0, kci = piece.kci;
          // The input times this piece reads, within the input.
          const int64_t xa = std::clamp<int64_t>(t0 * o.stride - left, 0, T);
          const int64_t xb = std::clamp<int64_t>((t0 + kt - 1) * o.stride - left + span, xa, T);
          // A piece that lies wholly in the padding reads no input, yet a binding cannot be empty:
          // it gets one element, kept inside the row by the `T` - 1 limit.
          const uint64_t x_first = uint64_t((b * cin + ci0) * T + std::min(xa, T - 1));
          const uint64_t x_count = xb > xa ? uint64_t((kci - 1) * T + (xb - xa)) : 1;
          VELKOR_TRY(bx, bind(ctx, x, x_first, x_count));
          VELKOR_TRY(bw, bind(ctx, w, uint64_t(co0 * wrow + ci0 * K), uint64_t((kco - 1) * wrow + kci * K)));
          VELKOR_TRY(bo, bind(ctx, out, uint64_t((b * cout + co0) * tout + t0), uint64_t((kco - 1) * tout + kt)));
          // Bit 1 adds the bias, bit 2 adds to what the output already holds. Only the first input
          // block carries the bias, otherwise it would be added once per block.
          const uint32_t flags = (bias.defined() && ci0 == 0 ? 1u : 0u) | (ci0 > 0 ? 2u : 0u);
          uint32_t pc[] = {uint32_t(kco), uint32_t(kt), uint32_t(kci), uint32_t(K), uint32_t(o.stride),
                           uint32_t(o.dilation), uint32_t(T), uint32_t(xa), uint32_t(t0), uint32_t(left),
                           uint32_t(T), uint32_t(tout), uint32_t(wrow), bx.shift, bw.shift, bb.shift,
                           bo.shift, uint32_t(co0), flags};
          BufferRange r[] = {bx.range, bw.range, bb.range, bo.range};
          return launch(ctx, "conv1d_piece", spec, r, pc, sizeof pc, (uint64_t(kco * kt) + 255) / 256);
        });
}

Status conv_transpose1d_in_pieces(Context& ctx, const DTensor& x, const DTensor& w, const DTensor& bias,
                                  const ConvTranspose1dOptions& o, DTensor& out) {
  if (o.groups != 1) return fail("conv_transpose1d: only ungrouped convolutions run in pieces");
  const int64_t B = x.dim(0), cin = x.dim(1), T = x.dim(2), cout = w.dim(1), K = w.dim(2), tout = out.dim(2);
  // Padding and left trim both drop outputs from the front, so they act as one shift.
  const int64_t lead = o.padding + o.trim_left, span = o.dilation * (K - 1) + 1;
  const uint64_t usable = ctx.limits().max_storage_range - ctx.limits().storage_offset_align;
  const int64_t cap = int64_t(usable / 4), capw = int64_t(usable / dtype_size(w.dtype));
  if (cap < span + 2 || capw < K) return fail("conv_transpose1d: one kernel span does not fit a binding");
  // Output times per piece; the inputs they gather from are fewer (stride >= 1).
  const int64_t nt = std::min(tout, cap - span - 1);
  // An upper bound, one above what is needed: `nt` 10, span 3 and stride 4 give 11 / 4 + 2 = 4,
  // while 12 neighbouring positions hold 3 multiples of 4.
  const int64_t in_len = std::min<int64_t>(T, (nt - 1 + span - 1) / o.stride + 2);
  int64_t nco = nt == tout ? std::min(cout, 1 + (cap - nt) / tout) : 1;
  nco = std::min(nco, capw / K);
  int64_t nci = std::min(cin, 1 + (cap - in_len) / std::max<int64_t>(T, 1));
  // Here the weight is laid out by input channel first, so bound input channels lie `cout` · `K`
  // apart. With `cout` 8, `K` 4, `nco` 2 and `capw` 100, 1 + 92 / 32 = 3 channels span 72
  // elements.
  nci = std::min(nci, 1 + (capw - nco * K) / (cout * K));
  DTensor dummy;
  VELKOR_TRY(bb, bind_or_dummy(ctx, bias, dummy));
  uint32_t spec[] = {float_code(w.dtype), bias.defined() ? float_code(bias.dtype) : 0u};
  return for_each_piece(B, cout, tout, cin, nco, nt, nci, [&](const Piece& piece) -> Status {
          const int64_t b = piece.b, co0 = piece.co0, kco = piece.kco, t0 = piece.t0, kt = piece.kt, ci0 = piece.ci0, kci = piece.kci;
          // Input s reaches output u = s · stride + j · dilation − lead for taps j.
          const int64_t lo = t0 + lead - (span - 1), hi = t0 + kt - 1 + lead;
          const int64_t xa = std::clamp<int64_t>(lo <= 0 ? 0 : (lo + o.stride - 1) / o.stride, 0, T);
          // One past the last input that reaches the piece. The test for negative `hi` is needed
          // because division truncates towards zero: -1 / 4 + 1 would let input 0 in.
          const int64_t xb = std::clamp<int64_t>(hi < 0 ? 0 : hi / o.stride + 1, xa, T);
          const uint64_t x_first = uint64_t((b * cin + ci0) * T + std::min(xa, T - 1));
          const uint64_t x_count = xb > xa ? uint64_t((kci - 1) * T + (xb - xa)) : 1;
          VELKOR_TRY(bx, bind(ctx, x, x_first, x_count));
          VELKOR_TRY(bw, bind(ctx, w, uint64_t((ci0 * cout + co0) * K), uint64_t((kci - 1) * cout * K + kco * K)));
          VELKOR_TRY(bo, bind(ctx, out, uint64_t((b * cout + co0) * tout + t0), uint64_t((kco - 1) * tout + kt)));
          const uint32_t flags = (bias.defined() && ci0 == 0 ? 1u : 0u) | (ci0 > 0 ? 2u : 0u);
          uint32_t pc[] = {uint32_t(kco), uint32_t(kt), uint32_t(kci), uint32_t(K), uint32_t(o.stride),
                           uint32_t(o.dilation), uint32_t(T), uint32_t(std::min(xa, T - 1)), uint32_t(t0),
                           uint32_t(lead), uint32_t(T), uint32_t(tout), uint32_t(cout * K), bx.shift, bw.shift,
                           bb.shift, bo.shift, uint32_t(co0), flags};
          BufferRange r[] = {bx.range, bw.range, bb.range, bo.range};
          return launch(ctx, "conv_transpose1d_piece", spec, r, pc, sizeof pc, (uint64_t(kco * kt) + 255) / 256);
        });
}

}  // namespace velkor::tensor::vulkan::detail

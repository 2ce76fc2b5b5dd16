// Strided copies whose source range or destination is larger than one storage
// binding. Where the copy's inner axes fit one binding, pieces are runs of outer
// indices (each a contiguous run of the destination). Otherwise 32-bit copies
// become boxes with strides on both sides: the axis with the largest step is
// looped over, and an axis whose pieces then fit is cut into as few as fit (a
// transposition of two long axes runs as a few strided pieces per row, not one
// copy per element).
#include <algorithm>
#include <vector>

#include "tensor/vulkan/ops_internal.h"

namespace velkor::tensor::vulkan::detail {

namespace {

// Elements of the source a copy over (dims, strides) reads, first to last.
uint64_t source_span(std::span<const int64_t> dims, std::span<const int64_t> strides) {
  uint64_t hi = 0;
  for (size_t i = 0; i < dims.size(); ++i) hi += uint64_t(dims[i] - 1) * uint64_t(strides[i]);
  return hi + 1;
}

uint64_t count_of(std::span<const int64_t> dims) {
  uint64_t n = 1;
  for (int64_t d : dims) n *= uint64_t(d);
  return n;
}

struct Box {
  std::vector<int64_t> dims, ss, ds;
  uint64_t src_first = 0, dst_first = 0;
};

Status launch_box(Context& ctx, const DTensor& src, DTensor& dst, const Box& b) {
  const uint64_t n = count_of(b.dims);
  if (n == 0) return ok();
  VELKOR_TRY(bs, bind(ctx, src, b.src_first, source_span(b.dims, b.ss)));
  VELKOR_TRY(bd, bind(ctx, dst, b.dst_first, source_span(b.dims, b.ds)));
  struct {
    uint32_t n, rank, src_off, dst_off;
    uint32_t dims[5], ss[5], ds[5];
  } pc{};
  pc.n = uint32_t(n);
  pc.rank = uint32_t(b.dims.size());
  pc.src_off = bs.shift;
  pc.dst_off = bd.shift;
  for (size_t i = 0; i < b.dims.size(); ++i) {
    pc.dims[i] = uint32_t(b.dims[i]);
    pc.ss[i] = uint32_t(b.ss[i]);
    pc.ds[i] = uint32_t(b.ds[i]);
  }
  BufferRange r[] = {bs.range, bd.range};
  return launch(ctx, "copy_box", {}, r, &pc, sizeof pc, (n + 255) / 256);
}

Status copy_box(Context& ctx, const DTensor& src, DTensor& dst, const Box& b, uint64_t cap) {
  if (b.dims.empty() || (source_span(b.dims, b.ss) <= cap && source_span(b.dims, b.ds) <= cap))
    return launch_box(ctx, src, dst, b);
  // An axis whose pieces fit once it is cut: the one giving the fewest pieces.
  int best = -1;
  int64_t best_k = 0, best_pieces = 0;
  for (size_t a = 0; a < b.dims.size(); ++a) {
    Box rest = b;
    rest.dims[a] = 1;
    const uint64_t rs = source_span(rest.dims, rest.ss), rd = source_span(rest.dims, rest.ds);
    if (rs > cap || rd > cap) continue;
    uint64_t k = uint64_t(b.dims[a]);
    if (b.ss[a] > 0) k = std::min<uint64_t>(k, (cap - rs) / uint64_t(b.ss[a]) + 1);
    if (b.ds[a] > 0) k = std::min<uint64_t>(k, (cap - rd) / uint64_t(b.ds[a]) + 1);
    const int64_t pieces = (b.dims[a] + int64_t(k) - 1) / int64_t(k);
    if (best < 0 || pieces < best_pieces) best = int(a), best_k = int64_t(k), best_pieces = pieces;
  }
  if (best >= 0) {
    const size_t a = size_t(best);
    for (int64_t i = 0; i < b.dims[a]; i += best_k) {
      Box piece = b;
      piece.dims[a] = std::min(best_k, b.dims[a] - i);
      piece.src_first += uint64_t(i * b.ss[a]);
      piece.dst_first += uint64_t(i * b.ds[a]);
      VELKOR_CHECK(launch_box(ctx, src, dst, piece));
    }
    return ok();
  }
  // None fits yet: loop over the axis with the largest step.
  size_t a = 0;
  for (size_t i = 1; i < b.dims.size(); ++i)
    if (std::max(b.ss[i], b.ds[i]) > std::max(b.ss[a], b.ds[a])) a = i;
  if (b.dims.size() == 1) return fail("copy: one element does not fit a binding");
  Box rest = b;
  rest.dims.erase(rest.dims.begin() + ptrdiff_t(a));
  rest.ss.erase(rest.ss.begin() + ptrdiff_t(a));
  rest.ds.erase(rest.ds.begin() + ptrdiff_t(a));
  for (int64_t i = 0; i < b.dims[a]; ++i) {
    Box sub = rest;
    sub.src_first = b.src_first + uint64_t(i * b.ss[a]);
    sub.dst_first = b.dst_first + uint64_t(i * b.ds[a]);
    VELKOR_CHECK(copy_box(ctx, src, dst, sub, cap));
  }
  return ok();
}

}  // namespace

Status strided_copy_in_pieces(Context& ctx, const DTensor& src, uint64_t src_first, std::span<const int64_t> dims,
                              std::span<const int64_t> strides, DTensor& dst, uint64_t dst_first) {
  if (dims.empty() || count_of(dims) == 0) return strided_copy(ctx, src, src_first, dims, strides, dst, dst_first);
  const uint64_t usable = ctx.limits().max_storage_range - ctx.limits().storage_offset_align;
  const uint64_t cap_src = usable / dtype_size(src.dtype), cap_dst = usable / dtype_size(dst.dtype);
  // 16-bit destinations are written in whole words: pieces start on one.
  const uint64_t word = dtype_size(dst.dtype) >= 4 ? 1 : 4 / dtype_size(dst.dtype);
  const int64_t d0 = dims[0], s0 = strides[0];
  const auto rest_dims = dims.subspan(1), rest_strides = strides.subspan(1);
  const uint64_t inner_n = count_of(rest_dims), inner_span = source_span(rest_dims, rest_strides);
  if (inner_span <= cap_src && inner_n <= cap_dst) {
    // k outer indices per piece: (k − 1) · s0 + inner span source elements.
    uint64_t k = cap_dst / inner_n;
    if (s0 > 0) k = std::min<uint64_t>(k, (cap_src - inner_span) / uint64_t(s0) + 1);
    k = std::min<uint64_t>(k, uint64_t(d0));
    if (inner_n % word) k -= k % word;
    if (k == 0) return fail("copy: a piece of the {} destination cannot start on a 32-bit word", dtype_name(dst.dtype));
    std::vector<int64_t> pd(dims.begin(), dims.end());
    for (int64_t i = 0; i < d0; i += int64_t(k)) {
      pd[0] = std::min<int64_t>(int64_t(k), d0 - i);
      VELKOR_CHECK(strided_copy(ctx, src, src_first + uint64_t(i * s0), pd, strides, dst,
                                dst_first + uint64_t(i) * inner_n));
    }
    return ok();
  }
  if (dtype_size(src.dtype) != 4 || dtype_size(dst.dtype) != 4)
    return fail("copy: {} to {} past one binding is not taken by the device", dtype_name(src.dtype),
                dtype_name(dst.dtype));
  if (src.dtype != dst.dtype) return fail("copy: no device conversion in pieces");
  Box b;
  b.dims.assign(dims.begin(), dims.end());
  b.ss.assign(strides.begin(), strides.end());
  b.ds.assign(dims.size(), 1);
  for (size_t i = dims.size() - 1; i > 0; --i) b.ds[i - 1] = b.ds[i] * dims[i];
  b.src_first = src_first;
  b.dst_first = dst_first;
  return copy_box(ctx, src, dst, b, cap_src);
}

}  // namespace velkor::tensor::vulkan::detail

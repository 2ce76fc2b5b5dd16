/*
 * Cuts the given tensors into byte ranges, passes each to `advise_mapped_range`, and totals the
 * sizes of those it accepted.
 */
#include "weights/residency.h"

#include <algorithm>
#include <vector>

#include "common/worker_pool.h"

namespace velkor::weights {

uint64_t advise_residency(std::span<const tensor::Tensor* const> tensors, Residency r) {
  struct Range {
    const std::byte* data;
    size_t size;
  };
  // Prefetching runs in pieces on the pool; dropping is one call per tensor.
  constexpr size_t kPiece = size_t(4) << 20;
  std::vector<Range> ranges;
  for (const tensor::Tensor* t : tensors) {
    if (t == nullptr || !t->defined() || !t->is_host() || t->writable() || t->nbytes() == 0) continue;
    const auto* p = static_cast<const std::byte*>(t->raw());
    const size_t n = t->nbytes();
    const size_t piece = r == Residency::Prefetch ? kPiece : n;
    // A 10 MiB tensor gives pieces of 4, 4 and 2 MiB when prefetching, but one 10 MiB range when
    // releasing.
    for (size_t off = 0; off < n; off += piece) ranges.push_back({p + off, std::min(piece, n - off)});
  }
  // One byte per range rather than `vector<bool>`, whose packed bits would make concurrent writes
  // to neighbouring entries a data race.
  std::vector<uint8_t> advised(ranges.size(), 0);
  auto advise = [&](size_t i) { advised[i] = advise_mapped_range(ranges[i].data, ranges[i].size, r) ? 1 : 0; };
  if (r == Residency::Prefetch) {
    worker_pool().run(ranges.size(), advise);
  } else {
    for (size_t i = 0; i < ranges.size(); ++i) advise(i);
  }
  // Ranges are not deduplicated, so a mapped tensor listed twice counts twice.
  uint64_t bytes = 0;
  for (size_t i = 0; i < ranges.size(); ++i)
    if (advised[i]) bytes += ranges[i].size;
  return bytes;
}

}  // namespace velkor::weights

#include "nn/weighted_choice.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/worker_pool.h"

namespace velkor::nn {

namespace {

// Buffers kept between calls (a choice a step), so that a choice does not fault
// in fresh pages; the tasks reach the caller's through references.
struct Scratch {
  std::vector<uint64_t> a, b;
  std::vector<uint32_t> first_counts, counts, order;
  std::vector<float> w, run;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// stable_descending_order into s.order.
void order_into(std::span<const float> logits, Scratch& s) {
  const size_t n = logits.size();
  // (key, position) pairs: the keys sorted stably keep equal keys in position order.
  // The pairs are distinct, so the sorted sequence is one whatever the split below.
  std::vector<uint64_t>& a = s.a;
  std::vector<uint64_t>& b = s.b;
  a.resize(n);
  b.resize(n);
  // Byte digits: with more buckets each chunk's run in a bucket is a pair or so of
  // elements, and the chunks' writes share cache lines across cores.
  constexpr int kDigit = 8, kBuckets = 1 << kDigit, kPasses = 4;
  // Contiguous chunks of the sequence, one per task: each counts its digits, then
  // moves its pairs in order after those of the chunks before it.
  WorkerPool& pool = worker_pool();
  const size_t chunks = std::clamp<size_t>(n / 4096, 1, pool.thread_count());
  auto chunk_begin = [&](size_t c) { return c * n / chunks; };
  std::vector<uint32_t>& first_counts = s.first_counts;
  std::vector<uint32_t>& counts = s.counts;
  first_counts.resize(chunks * kPasses * kBuckets);
  counts.resize(chunks * kBuckets);
  pool.run(chunks, [&](size_t c) {
    uint32_t* cnt = first_counts.data() + c * kPasses * kBuckets;
    std::fill_n(cnt, kPasses * kBuckets, 0u);
    for (size_t i = chunk_begin(c); i < chunk_begin(c + 1); ++i) {
      uint32_t u;
      std::memcpy(&u, &logits[i], 4);
      // Total order as an unsigned ascending key, inverted for descending.
      const uint32_t ascending = (u & 0x80000000u) ? ~u : (u | 0x80000000u);
      const uint32_t key = ~ascending;
      a[i] = (uint64_t(key) << 32) | uint64_t(uint32_t(i));
      for (int p = 0; p < kPasses; ++p) ++cnt[p * kBuckets + ((key >> (p * kDigit)) & (kBuckets - 1))];
    }
  });
  std::vector<uint32_t> total(kPasses * kBuckets, 0), base(kBuckets);
  for (size_t c = 0; c < chunks; ++c)
    for (size_t k = 0; k < total.size(); ++k) total[k] += first_counts[c * kPasses * kBuckets + k];
  // Least significant digit first; a digit every key shares moves nothing.
  bool moved = false;
  for (int p = 0; p < kPasses; ++p) {
    const uint32_t* t = total.data() + p * kBuckets;
    if (std::any_of(t, t + kBuckets, [&](uint32_t k) { return k == n; })) continue;
    uint32_t sum = 0;
    for (int d = 0; d < kBuckets; ++d) base[size_t(d)] = sum, sum += t[d];
    const int shift = 32 + p * kDigit;
    if (!moved) {
      for (size_t c = 0; c < chunks; ++c)
        std::copy_n(first_counts.data() + (c * kPasses + size_t(p)) * kBuckets, kBuckets, counts.data() + c * kBuckets);
    } else {
      pool.run(chunks, [&](size_t c) {
        uint32_t* cnt = counts.data() + c * kBuckets;
        std::fill_n(cnt, kBuckets, 0u);
        for (size_t i = chunk_begin(c); i < chunk_begin(c + 1); ++i) ++cnt[(a[i] >> shift) & (kBuckets - 1)];
      });
    }
    pool.run(chunks, [&](size_t c) {
      uint32_t at[kBuckets];
      std::copy_n(base.data(), kBuckets, at);
      for (size_t o = 0; o < c; ++o)
        for (int d = 0; d < kBuckets; ++d) at[d] += counts[o * kBuckets + size_t(d)];
      for (size_t i = chunk_begin(c); i < chunk_begin(c + 1); ++i) b[at[(a[i] >> shift) & (kBuckets - 1)]++] = a[i];
    });
    a.swap(b);
    moved = true;
  }
  std::vector<uint32_t>& order = s.order;
  order.resize(n);
  pool.run(chunks, [&](size_t c) {
    for (size_t i = chunk_begin(c); i < chunk_begin(c + 1); ++i) order[i] = uint32_t(a[i]);
  });
}

}  // namespace

std::vector<uint32_t> stable_descending_order(std::span<const float> logits) {
  Scratch& s = scratch();
  order_into(logits, s);
  return s.order;
}

size_t weighted_choice(std::span<const float> logits, const WeightedChoice& p, tensor::Generator& gen) {
  Scratch& s = scratch();
  order_into(logits, s);
  const std::vector<uint32_t>& order = s.order;
  if (p.temperature < 0.001f || p.top_k == 1) return order[0];
  size_t n = order.size();
  if (p.top_k > 1 && p.top_k < n) n = size_t(p.top_k);
  const float T = std::max(p.temperature, 1.1920929e-7f);
  const float best = logits[order[0]] / T;
  std::vector<float>& w = s.w;
  w.resize(n);
  // Each weight on its own, so the pool's split leaves the bits alone.
  worker_pool().parallel_for(n, 8192, [&](size_t j0, size_t j1) {
    for (size_t j = j0; j < j1; ++j) w[j] = std::exp(logits[order[j]] / T - best);
  });
  float kept = 0.0f;
  if (p.top_p < 1.0f) {
    // Running sums, left to right: the last is the total, and the one where the
    // cut falls is the kept sum (the same additions in the same order).
    std::vector<float>& run = s.run;
    run.resize(n);
    float sum = 0.0f;
    for (size_t j = 0; j < n; ++j) run[j] = sum += w[j];
    const float total = sum;
    // The weights are not negative, so the running sums never fall and the test
    // run / total >= p, once true, stays true (a NaN makes it false from there
    // on, through the total as well): the first sum that passes is found by halving.
    auto passes = [&](size_t m) { return run[m] / total >= p.top_p; };
    if (passes(n - 1)) {
      size_t lo = 0, hi = n - 1;  // the first passing sum is in [lo, hi]
      while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (passes(mid))
          hi = mid;
        else
          lo = mid + 1;
      }
      n = lo + 1;
      kept = run[lo];
    } else {
      kept = total;
    }
  } else {
    for (size_t j = 0; j < n; ++j) kept += w[j];
  }
  const uint64_t r = gen.next_u64();
  float x = float(r >> 40) * 5.9604644775390625e-8f * kept;
  for (size_t j = 0; j < n; ++j) {
    x -= w[j];
    if (x <= 0.0f) return order[j];
  }
  return order[n - 1];
}

}  // namespace velkor::nn

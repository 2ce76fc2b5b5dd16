/*
 * Keeps keys and values in a fixed ring of slots described by len_, head_ and total_. append
 * copies data into the slots next_slot gives and calls advance to move the counters; a caller that
 * writes the buffers itself calls advance alone. ordered undoes the wrap for readers that need
 * oldest-first data.
 */
#include "nn/kv_cache.h"

#include <vector>

#include "tensor/shape_ops.h"

namespace velkor::nn {

Result<KvCache> KvCache::make(int64_t batch, int64_t kv_heads, int64_t capacity, int64_t head_dim, bool sliding,
                              const tensor::Device& device) {
  if (batch < 1 || kv_heads < 1 || capacity < 1 || head_dim < 1)
    return fail("key-value cache needs positive sizes, got [{}, {}, {}, {}]", batch, kv_heads, capacity, head_dim);
  KvCache c;
  // Zero-filled once: pages of slots never written stay untouched.
  VELKOR_TRY(k, Tensor::zeros(tensor::DType::F32, tensor::Shape{batch, kv_heads, capacity, head_dim}, device));
  VELKOR_TRY(v, Tensor::zeros(tensor::DType::F32, tensor::Shape{batch, kv_heads, capacity, head_dim}, device));
  c.keys_ = std::move(k);
  c.values_ = std::move(v);
  c.capacity_ = capacity;
  c.sliding_ = sliding;
  return c;
}

Status KvCache::check_append(int64_t s) const {
  // This limit holds for sliding caches too: one append may not overwrite its own positions.
  if (s > capacity_)
    return fail("{} positions do not fit the key-value cache of {} positions", s, capacity_);
  if (!sliding_ && len_ + s > capacity_)
    return fail("the key-value cache of {} positions is full ({} held, {} more)", capacity_, len_, s);
  return ok();
}

int64_t KvCache::advance(int64_t s) {
  const int64_t first = next_slot();
  for (int64_t t = 0; t < s; ++t) {
    // The ring fills first; after that the oldest slot is given up. With capacity 4, len 3 and
    // head 0, advancing by 2 returns slot 3 and leaves len 4, head 1.
    if (len_ < capacity_) ++len_;
    else head_ = (head_ + 1) % capacity_;
    ++total_;
  }
  return first;
}

Status KvCache::append(const Tensor& k, const Tensor& v) {
  if (!k.defined() || k.rank() != 4 || k.shape() != v.shape() || k.dim(0) != keys_.dim(0) ||
      k.dim(1) != keys_.dim(1) || k.dim(3) != keys_.dim(3))
    return fail("key-value cache append: {} does not fit the cache {}", k.shape().to_string(),
                keys_.shape().to_string());
  const int64_t s = k.dim(2);
  VELKOR_CHECK(check_append(s));
  // Consecutive slots in runs: at most two (the ring wraps once).
  int64_t t = 0;
  while (t < s) {
    const int64_t slot = next_slot();
    // With capacity 8, len 5 and head 0, five positions on a sliding cache go to slots 5 to 7,
    // then 0 and 1. advance must follow each run, since next_slot depends on it.
    const int64_t run = std::min<int64_t>(s - t, capacity_ - slot);
    VELKOR_TRY(kp, tensor::slice(k, 2, t, t + run));
    VELKOR_TRY(vp, tensor::slice(v, 2, t, t + run));
    VELKOR_CHECK(tensor::assign_slice(keys_, 2, slot, kp));
    VELKOR_CHECK(tensor::assign_slice(values_, 2, slot, vp));
    advance(run);
    t += run;
  }
  return ok();
}

Result<Tensor> KvCache::ordered(const Tensor& buf) const {
  // head_ leaves 0 only once the ring is full, so the wrapped case below can read the whole
  // buffer: capacity 4 with head 1 gives slots 1, 2, 3, 0.
  if (head_ == 0) return tensor::slice(buf, 2, 0, len_);
  VELKOR_TRY(a, tensor::slice(buf, 2, head_, capacity_));
  VELKOR_TRY(b, tensor::slice(buf, 2, 0, head_));
  std::vector<Tensor> parts = {a, b};
  return tensor::concat(parts, 2);
}

}  // namespace velkor::nn

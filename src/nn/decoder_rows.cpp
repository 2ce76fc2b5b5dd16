/*
 * Pushes one new token per row through all decoder layers. decoder_step_rows validates the input,
 * caches and head, grows the rotary tables, then takes one of two routes: fused_rows when
 * fusable_rows accepts the weights and caches, otherwise a chain of tensor calls that loops over
 * the rows for rotation, append and attention. The fused route hands one closure to the worker
 * pool; its threads move together through a fixed series of phases over shared scratch buffers.
 * There the cache counters move only after the pool has finished.
 */
#include "nn/decoder_rows.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "common/worker_pool.h"
#include "tensor/decode.h"
#include "tensor/elementwise.h"
#include "tensor/shape_ops.h"
#include "tensor/simd.h"

namespace velkor::nn {

namespace {

// ---- the fused step: one parallel region per token --------------------------------------
//
// The phases of the shared decoder's fused CPU step, with each row at its own
// position, cache slot and ring. Every thread runs the same phases; a phase hands
// out its items through a counter and each participant waits until all items of
// the phase are done, so a thread that joins late cannot stall the others.

struct alignas(64) PhaseCounter {
  // Claims and completions sit on separate 64-byte lines, so threads polling `done` do not disturb
  // those still claiming items.
  std::atomic<size_t> next{0};
  char pad0[64 - sizeof(std::atomic<size_t>)];
  std::atomic<size_t> done{0};
  char pad1[64 - sizeof(std::atomic<size_t>)];
};

// Each thread owns one PhaseRun over the shared counters and must call the same phases in the same
// order, since index_ alone pairs a call with its counter. Counters are not reset, so an array
// serves a single walk.
class PhaseRun {
 public:
  explicit PhaseRun(PhaseCounter* counters) : counters_(counters) {}
  template <typename F>
  void phase(size_t items, F&& f) {
    PhaseCounter& pc = counters_[index_++];
    for (;;) {
      // Relaxed order is enough here because the increment only has to give out distinct indices.
      // The release on `done`, paired with the acquire in the wait below, makes one phase's writes
      // visible to the next. `next` runs past `items`, as each thread ends with a failed claim.
      size_t i = pc.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= items) break;
      f(i);
      pc.done.fetch_add(1, std::memory_order_release);
    }
    for (unsigned spins = 0; pc.done.load(std::memory_order_acquire) < items; ++spins) {
      // After 4096 polls the waiter yields its time slice, so a thread still holding an item can
      // run even when threads outnumber cores.
      if (spins < 4096) {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
      } else {
        std::this_thread::yield();
      }
    }
  }

 private:
  PhaseCounter* counters_;
  size_t index_ = 0;
};

// out[b] = dot(row r of w, x + b · stride) for the rows (one pass over the row for two).
void dots(const Tensor& w, size_t r, const float* x, size_t stride, int64_t rows, float* out) {
  // Meant for one or two rows, the limit fusable_rows sets; the second branch fills only out[0].
  if (rows == 2)
    tensor::kernels::row_dot2(w.raw(), w.dtype(), size_t(w.dim(1)), r, x, x + stride, out);
  else
    out[0] = tensor::kernels::row_dot(w.raw(), w.dtype(), size_t(w.dim(1)), r, x);
}

std::vector<float> widened(const Tensor& t) {
  std::vector<float> v;
  // An undefined tensor gives an empty vector, which the fused step takes as "no norm" for queries
  // and keys.
  if (!t.defined()) return v;
  v.resize(size_t(t.numel()));
  tensor::simd::widen(t.raw(), t.dtype(), 0, v.data(), v.size());
  return v;
}

size_t rows_per_item(const Tensor& w) {
  // Aims at 64 KiB of weights per work item, with at least one row. With 1024 columns of a 2-byte
  // type a row takes 2048 bytes, so an item gets 32 rows. The inner max avoids dividing by zero.
  const size_t row_bytes = size_t(w.dim(1)) * tensor::dtype_size(w.dtype());
  return std::max<size_t>(1, size_t(64 * 1024) / std::max<size_t>(row_bytes, 1));
}

// The half-split or adjacent-pair rotation of one head (the formula of tensor::rotary).
void rotate(float* v, const float* c, const float* s, int64_t r, tensor::RotaryStyle style) {
  // For r = 2 the adjacent style pairs elements (0, 1) and (2, 3), the other style (0, 2) and (1,
  // 3). Both old values are read before either is overwritten, and elements from 2r on keep their
  // values.
  if (style == tensor::RotaryStyle::AdjacentPairs) {
    for (int64_t i = 0; i < r; ++i) {
      float a = v[2 * i], b = v[2 * i + 1];
      v[2 * i] = a * c[i] - b * s[i];
      v[2 * i + 1] = a * s[i] + b * c[i];
    }
  } else {
    for (int64_t i = 0; i < r; ++i) {
      float a = v[i], b = v[i + r];
      v[i] = a * c[i] - b * s[i];
      v[i + r] = b * c[i] + a * s[i];
    }
  }
}

// An undefined tensor passes, so an absent optional weight does not rule out the fused step.
bool host(const Tensor& t) { return !t.defined() || t.is_host(); }

// Whether the fused host step serves this decoder and these rows.
bool fusable_rows(const Decoder& d, std::span<std::vector<KvCache>* const> caches, const Tensor& x) {
  const DecoderConfig& c = d.config;
  // The fused step keeps per-row results in two-element arrays, reads each output's weights as one
  // matrix row and adds no bias; other decoders take the tensor route.
  if (caches.size() > 2 || !x.is_host() || c.layout != tensor::WeightLayout::OutIn || c.qkv_bias || c.o_bias ||
      c.mlp_bias)
    return false;
  for (const DecoderLayer& l : d.layers)
    for (const Tensor* t : {&l.wq.weight, &l.wk.weight, &l.wv.weight, &l.wo.weight, &l.mlp.gate.weight,
                            &l.mlp.up.weight, &l.mlp.down.weight, &l.attn_norm.weight, &l.ffn_norm.weight})
      if (!t->defined() || !t->is_host()) return false;
  // The fused step's cache offsets have no batch term and its slots are written in place, hence
  // batch size 1 and writable host memory.
  for (const auto* set : caches)
    for (const KvCache& kv : *set)
      if (!kv.keys().is_host() || !kv.keys().writable() || kv.keys().dim(0) != 1) return false;
  return host(d.norm.weight);
}

int64_t head_rows(const RowsHead& head) {
  int64_t n = 0;
  for (auto [r0, r1] : head.ranges) n += r1 - r0;
  return n;
}

Status check_head(const RowsHead& head, int64_t d) {
  // Without a weight the ranges are not looked at, and the step returns hidden states.
  if (head.weight == nullptr) return ok();
  if (!head.weight->defined() || head.weight->rank() != 2 || head.weight->dim(1) != d)
    return fail("decoder rows: head must be [rows, {}]", d);
  for (auto [r0, r1] : head.ranges)
    if (r0 < 0 || r1 <= r0 || r1 > head.weight->dim(0)) return fail("decoder rows: invalid head rows [{}, {})", r0, r1);
  return ok();
}

Result<Tensor> fused_rows(const Decoder& dec, std::span<std::vector<KvCache>* const> caches, Rotary& rotary,
                          const Tensor& input, const RowsHead& head) {
  const DecoderConfig& c = dec.config;
  const int64_t B = int64_t(caches.size()), d = c.d_model, H = c.n_heads, K = c.n_kv_heads, hd = c.head_width();
  const int64_t F = c.hidden, qd = H * hd, kvd = K * hd, n_rep = H / K;
  const size_t L = dec.layers.size();
  const float eps = float(c.norm_eps);

  // Per row: position, slot and ring after this step.
  int64_t position[2] = {0, 0}, slot[2] = {0, 0};
  tensor::RingAttention ring[2];
  for (int64_t b = 0; b < B; ++b) {
    // The copy is advanced, so the real counters stay put until the end. Position is read before
    // the advance and the ring after it, so the ring already counts the new token. The first layer
    // speaks for all, which holds as long as a row's layers advance together.
    KvCache after = (*caches[size_t(b)])[0];
    position[b] = after.total();
    slot[b] = after.advance(1);
    ring[b] = after.ring(c.window);
  }
  const tensor::RotaryTables& tables = rotary.tables();
  const int64_t pairs = tables.cos.dim(1);
  const float* rc[2];
  const float* rs[2];
  for (int64_t b = 0; b < B; ++b) {
    // Each table row holds `pairs` entries for one position. The caller reserved these rows
    // beforehand; another reserve could replace the tables, so none may happen while the pointers
    // are in use.
    rc[b] = tables.cos.data<float>() + position[b] * pairs;
    rs[b] = tables.sin.data<float>() + position[b] * pairs;
  }
  std::vector<std::vector<float>> an(L), fn(L), qn(L), kn(L);
  for (size_t l = 0; l < L; ++l) {
    an[l] = widened(dec.layers[l].attn_norm.weight);
    fn[l] = widened(dec.layers[l].ffn_norm.weight);
    if (c.qk_norm) {
      qn[l] = widened(dec.layers[l].q_norm.weight);
      kn[l] = widened(dec.layers[l].k_norm.weight);
    }
  }
  const std::vector<float> final_norm = widened(dec.norm.weight);

  // Residual sums are written into this clone, leaving the caller's input unchanged. Both
  // allocations come before any cache write, so a failure here leaves the caches as they were.
  VELKOR_TRY(xs, input.clone());
  const int64_t out_rows = head.weight ? head_rows(head) : d;
  VELKOR_TRY(out, Tensor::empty(tensor::DType::F32, tensor::Shape{B, 1, out_rows}));
  // One allocation holds all intermediate buffers. The pointer offsets below must add up to this
  // size, with `gate` taking the final B · F floats.
  std::vector<float> scratch(size_t(B * (d + 2 * qd + 2 * kvd + F)));
  float* n = scratch.data();
  float* q = n + B * d;
  float* k = q + B * qd;
  float* v = k + B * kvd;
  float* att = v + B * kvd;
  float* gate = att + B * qd;
  float* x = xs.mutable_data<float>();
  float* result = out.mutable_data<float>();
  const float divisor = std::sqrt(float(hd));

  // Eight phases per layer, then the final norm and the head; without a head the last counter goes
  // unused. A phase added to the loop needs this count raised, or PhaseRun would index past the
  // array.
  const size_t phases = 8 * L + 2;
  std::unique_ptr<PhaseCounter[]> counters(new PhaseCounter[phases]);
  // Rounds up: 10 rows in blocks of 4 give 3 items, the last with 2 rows.
  auto blocks = [](int64_t count, size_t per) { return size_t((size_t(count) + per - 1) / per); };
  const size_t per_d = rows_per_item(dec.layers[0].wq.weight);
  const size_t per_q = rows_per_item(dec.layers[0].wo.weight);
  const size_t per_h = rows_per_item(dec.layers[0].mlp.down.weight);
  // Each row of the feed-forward phase reads both a gate row and an up row, so an item takes half
  // as many.
  const size_t per_gu = std::max<size_t>(1, per_d / 2);
  const int64_t qkv_rows = qd + 2 * kvd;

  // Every call walks all phases with its own PhaseRun, so a single call could complete the token
  // alone; further calls only share the items.
  auto step = [&](size_t) {
    PhaseRun run(counters.get());
    for (size_t l = 0; l < L; ++l) {
      const DecoderLayer& ly = dec.layers[l];
      run.phase(1, [&](size_t) { tensor::kernels::rms_norm_rows(x, an[l].data(), eps, size_t(B), size_t(d), n); });
      // Query, key and value rows are numbered as one list, so an item may cross from one matrix
      // into the next. With qd = 64 and kvd = 16, r = 70 is row 6 of wk and r = 85 is row 5 of wv.
      run.phase(blocks(qkv_rows, per_d), [&](size_t i) {
        const int64_t r0 = int64_t(i * per_d), r1 = std::min<int64_t>(qkv_rows, r0 + int64_t(per_d));
        float o[2];
        for (int64_t r = r0; r < r1; ++r) {
          if (r < qd) {
            dots(ly.wq.weight, size_t(r), n, size_t(d), B, o);
            for (int64_t b = 0; b < B; ++b) q[b * qd + r] = o[b];
          } else if (r < qd + kvd) {
            dots(ly.wk.weight, size_t(r - qd), n, size_t(d), B, o);
            for (int64_t b = 0; b < B; ++b) k[b * kvd + r - qd] = o[b];
          } else {
            dots(ly.wv.weight, size_t(r - qd - kvd), n, size_t(d), B, o);
            for (int64_t b = 0; b < B; ++b) v[b * kvd + r - qd - kvd] = o[b];
          }
        }
      });
      // The order matters: norm, rotation, then the copy into the cache, because attention
      // compares rotated queries with rotated keys. Values are stored unrotated.
      run.phase(1, [&](size_t) {
        if (!qn[l].empty()) tensor::kernels::rms_norm_rows(q, qn[l].data(), eps, size_t(B * H), size_t(hd), q);
        if (!kn[l].empty()) tensor::kernels::rms_norm_rows(k, kn[l].data(), eps, size_t(B * K), size_t(hd), k);
        for (int64_t b = 0; b < B; ++b) {
          for (int64_t h = 0; h < H; ++h) rotate(q + (b * H + h) * hd, rc[b], rs[b], pairs, c.rotary_style);
          for (int64_t h = 0; h < K; ++h) rotate(k + (b * K + h) * hd, rc[b], rs[b], pairs, c.rotary_style);
          const KvCache& kv = (*caches[size_t(b)])[l];
          float* kc = kv.keys().mutable_data<float>();
          float* vc = kv.values().mutable_data<float>();
          const int64_t cap = kv.keys().dim(2);
          for (int64_t h = 0; h < K; ++h) {
            // With cap = 8, slot 3 and hd = 64, key-value head 1 is written at (8 + 3) · 64 = 704.
            const size_t at = size_t((h * cap + slot[b]) * hd);
            std::copy_n(k + (b * K + h) * hd, hd, kc + at);
            std::copy_n(v + (b * K + h) * hd, hd, vc + at);
          }
        }
      });
      run.phase(size_t(B * H), [&](size_t task) {
        // With H = 8 and K = 2, n_rep is 4: task 13 is row 1, head 5, which reads key-value head
        // 1.
        const int64_t b = int64_t(task) / H, h = int64_t(task) % H, kvh = h / n_rep;
        const KvCache& kv = (*caches[size_t(b)])[l];
        const int64_t cap = kv.keys().dim(2);
        const float* kb = kv.keys().data<float>() + kvh * cap * hd;
        const float* vb = kv.values().data<float>() + kvh * cap * hd;
        const int64_t last = ring[b].len - 1;
        // Bounds count from the oldest filled slot: len 10 with window 4 gives 6 to 9, and window
        // 0 takes all slots. The ring comes from the advanced copy because kv's own counters do
        // not include this token yet.
        const int64_t first = ring[b].window > 0 ? std::max<int64_t>(0, last + 1 - ring[b].window) : 0;
        tensor::kernels::ring_attend(q + (b * H + h) * hd, kb, vb, cap, hd, ring[b].head, first, last, divisor,
                                     att + (b * H + h) * hd);
      });
      run.phase(blocks(d, per_q), [&](size_t i) {
        const int64_t r0 = int64_t(i * per_q), r1 = std::min<int64_t>(d, r0 + int64_t(per_q));
        float o[2];
        for (int64_t r = r0; r < r1; ++r) {
          dots(ly.wo.weight, size_t(r), att, size_t(qd), B, o);
          // Each r belongs to exactly one item, so threads add into x without overlapping.
          for (int64_t b = 0; b < B; ++b) x[b * d + r] = x[b * d + r] + o[b];
        }
      });
      run.phase(1, [&](size_t) { tensor::kernels::rms_norm_rows(x, fn[l].data(), eps, size_t(B), size_t(d), n); });
      run.phase(blocks(F, per_gu), [&](size_t i) {
        const int64_t r0 = int64_t(i * per_gu), r1 = std::min<int64_t>(F, r0 + int64_t(per_gu));
        float g[2], u[2];
        for (int64_t r = r0; r < r1; ++r) {
          dots(ly.mlp.gate.weight, size_t(r), n, size_t(d), B, g);
          dots(ly.mlp.up.weight, size_t(r), n, size_t(d), B, u);
          // The silu is written as g times its sigmoid: g = 2 and u = 3 give 2 · 0.881 · 3, about
          // 5.28.
          for (int64_t b = 0; b < B; ++b) gate[b * F + r] = g[b] * (1.0f / (1.0f + std::exp(-g[b]))) * u[b];
        }
      });
      run.phase(blocks(d, per_h), [&](size_t i) {
        const int64_t r0 = int64_t(i * per_h), r1 = std::min<int64_t>(d, r0 + int64_t(per_h));
        float o[2];
        for (int64_t r = r0; r < r1; ++r) {
          dots(ly.mlp.down.weight, size_t(r), gate, size_t(F), B, o);
          for (int64_t b = 0; b < B; ++b) x[b * d + r] = x[b * d + r] + o[b];
        }
      });
    }
    // Here out_rows equals d, so the final norm can write straight into the output.
    if (!head.weight) {
      run.phase(1, [&](size_t) { tensor::kernels::rms_norm_rows(x, final_norm.data(), eps, size_t(B), size_t(d), result); });
      return;
    }
    run.phase(1, [&](size_t) { tensor::kernels::rms_norm_rows(x, final_norm.data(), eps, size_t(B), size_t(d), n); });
    run.phase(blocks(out_rows, per_d), [&](size_t i) {
      // Item i covers output rows [i · per_d, ...) of the concatenated ranges.
      int64_t o0 = int64_t(i * per_d), o1 = std::min<int64_t>(out_rows, o0 + int64_t(per_d));
      int64_t base = 0;
      float o[2];
      for (auto [r0, r1] : head.ranges) {
        const int64_t len = r1 - r0;
        // Visits the overlap of this item with each range. For ranges [0, 10) and [50, 53) and
        // per_d = 4, item 2 covers outputs 8 to 11: weight rows 8 and 9, then, with base = 10,
        // rows 50 and 51.
        for (int64_t j = std::max(o0, base); j < std::min(o1, base + len); ++j) {
          dots(*head.weight, size_t(r0 + j - base), n, size_t(d), B, o);
          for (int64_t b = 0; b < B; ++b) result[b * out_rows + j] = o[b];
        }
        base += len;
      }
    });
  };
  worker_pool().run(worker_pool().thread_count(), step);
  // The slots already hold the new keys and values; this moves the counters of every layer to
  // match.
  for (auto* set : caches)
    for (KvCache& kv : *set) kv.advance(1);
  return out;
}

}  // namespace

Result<Tensor> decoder_step_rows(const Decoder& d, std::span<std::vector<KvCache>* const> caches, Rotary& rotary,
                                 const Tensor& x, const RowsHead& head) {
  const DecoderConfig& c = d.config;
  const int64_t R = int64_t(caches.size());
  if (!x.defined() || x.dtype() != tensor::DType::F32 || x.rank() != 3 || x.dim(0) != R || x.dim(1) != 1 ||
      x.dim(2) != c.d_model)
    return fail("decoder rows: input must be f32 [{}, 1, {}]", R, c.d_model);
  // Runs over all rows first, so a row whose first cache is full stops the step before another row
  // moves. Reserving total() + 1 positions covers index total(), the new token's.
  for (const auto* set : caches) {
    if (set->size() != d.layers.size()) return fail("expected {} caches, got {}", d.layers.size(), set->size());
    VELKOR_CHECK((*set)[0].check_append(1));
    VELKOR_CHECK(rotary.reserve((*set)[0].total() + 1));
  }
  VELKOR_CHECK(check_head(head, c.d_model));
  if (fusable_rows(d, caches, x) && (!head.weight || head.weight->is_host())) return fused_rows(d, caches, rotary, x, head);
  const int64_t H = c.n_heads, K = c.n_kv_heads, hd = c.head_width();
  Tensor h = x;
  for (size_t li = 0; li < d.layers.size(); ++li) {
    const DecoderLayer& l = d.layers[li];
    VELKOR_TRY(n, l.attn_norm.step(h));
    VELKOR_TRY(q, l.wq.step(n));
    VELKOR_TRY(k, l.wk.step(n));
    VELKOR_TRY(v, l.wv.step(n));
    VELKOR_TRY(q4, q.reshape(tensor::Shape{R, 1, H, hd}));
    VELKOR_TRY(k4, k.reshape(tensor::Shape{R, 1, K, hd}));
    VELKOR_TRY(v4, v.reshape(tensor::Shape{R, K, 1, hd}));  // one position: [R, 1, K, hd] is [R, K, 1, hd]
    if (c.qk_norm) {
      VELKOR_TRY(qn, l.q_norm.step(q4));
      VELKOR_TRY(kn, l.k_norm.step(k4));
      q4 = qn;
      k4 = kn;
    }
    // Positions and cache lengths differ between rows, so each row is cut out here and joined
    // again after attention.
    std::vector<Tensor> rows;
    rows.reserve(size_t(R));
    for (int64_t r = 0; r < R; ++r) {
      KvCache& cache = (*caches[size_t(r)])[li];
      // Must be read before the append, which raises total().
      const int64_t pos = cache.total();
      VELKOR_TRY(qr, q4.rows(r, r + 1));
      VELKOR_TRY(kr, k4.rows(r, r + 1));
      VELKOR_TRY(vr, v4.rows(r, r + 1));
      VELKOR_TRY(qrot, rotary.apply(qr, pos, 1));
      VELKOR_TRY(krot, rotary.apply(kr, pos, 1));
      // With a single position, swapping the sequence and head axes moves no data, so a reshape is
      // enough.
      VELKOR_TRY(kt, krot.reshape(tensor::Shape{1, K, 1, hd}));
      // Appending before attention lets the new token attend to itself.
      VELKOR_CHECK(cache.append(kt, vr));
      VELKOR_TRY(att, tensor::ring_attention(qrot, cache.keys(), cache.values(), cache.ring(c.window)));
      rows.push_back(std::move(att));
    }
    VELKOR_TRY(att, tensor::concat(rows, 0));  // [R, 1, H, hd]
    VELKOR_TRY(att3, att.reshape(tensor::Shape{R, 1, H * hd}));
    VELKOR_TRY(proj, l.wo.step(att3));
    VELKOR_TRY(h1, tensor::add(h, proj));
    VELKOR_TRY(n2, l.ffn_norm.step(h1));
    VELKOR_TRY(m, l.mlp.step(n2));
    VELKOR_TRY(h2, tensor::add(h1, m));
    h = h2;
  }
  VELKOR_TRY(normed, d.norm.step(h));
  if (!head.weight) return normed;
  std::vector<Tensor> parts;
  // Parts are joined on the last axis in range order, the same layout the fused route writes.
  for (auto [r0, r1] : head.ranges) {
    VELKOR_TRY(part, tensor::rowdot(normed, *head.weight, r0, r1));
    parts.push_back(std::move(part));
  }
  return tensor::concat(parts, 2);
}

}  // namespace velkor::nn

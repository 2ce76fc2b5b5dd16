#include "transformer/llama_transformer.h"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <limits>
#include <memory>
#include <thread>

#include "common/worker_pool.h"

namespace velkor::llama {

namespace detail {
std::string shape_text(const std::vector<uint64_t>& s) { return fmt::format("[{}]", fmt::join(s, ", ")); }
}  // namespace detail

std::vector<RecordTensor> transformer_record_tensors(const TransformerConfig& c) {
  const uint64_t d = c.d_model, kv = c.kv_dim(), h = c.hidden_size;
  std::vector<RecordTensor> r;
  r.push_back({"tok_embeddings.weight", {c.vocab_size, d}});
  for (uint64_t n = 0; n < c.n_layers; ++n) {
    std::string p = fmt::format("layers.{}.", n);
    r.push_back({p + "attention.wq.weight", {d, d}});
    r.push_back({p + "attention.wk.weight", {kv, d}});
    r.push_back({p + "attention.wv.weight", {kv, d}});
    r.push_back({p + "attention.wo.weight", {d, d}});
    r.push_back({p + "feed_forward.swiglu.linear_inner.weight", {h, d}});
    r.push_back({p + "feed_forward.swiglu.linear_outer.weight", {h, d}});
    r.push_back({p + "feed_forward.w2.weight", {d, h}});
    r.push_back({p + "attention_norm.gamma", {d}});
    r.push_back({p + "ffn_norm.gamma", {d}});
  }
  r.push_back({"norm.gamma", {d}});
  r.push_back({"output.weight", {c.vocab_size, d}});
  return r;
}

uint64_t weight_bytes_per_token(const Transformer& m, uint64_t head_rows) {
  auto bytes = [](const MatrixView& w, uint64_t rows) {
    return rows * w.cols * (w.type == WeightType::BF16 ? 2 : 4);
  };
  uint64_t total = 0;
  for (const TransformerBlock& b : m.layers) {
    for (const MatrixView* w : {&b.wq, &b.wk, &b.wv, &b.wo, &b.linear_inner, &b.linear_outer, &b.w2})
      total += bytes(*w, w->rows);
  }
  total += bytes(m.output, head_rows) + bytes(m.tok_embeddings, 1);
  return total;
}

namespace {

// Per-call buffers, kept between calls so that a step does not fault in fresh pages.
struct Scratch {
  std::vector<float> x, n, q, k, v, att, proj, gate, up;
  void reserve(const TransformerConfig& c, size_t s) {
    x.resize(s * c.d_model);
    n.resize(s * c.d_model);
    q.resize(s * c.d_model);
    k.resize(s * c.kv_dim());
    v.resize(s * c.kv_dim());
    att.resize(s * c.d_model);
    proj.resize(s * c.d_model);
    gate.resize(s * c.hidden_size);
    up.resize(s * c.hidden_size);
  }
};

// Query t (of s new positions) of head h against the cache; writes head_dim outputs.
void attend_one(const TransformerConfig& c, const float* q, size_t s, size_t t, size_t h, const LayerCache& cache,
                float* out) {
  const uint64_t hd = c.head_dim(), n_rep = c.n_heads / c.n_kv_heads, kvh = h / n_rep;
  const uint64_t T = cache.keys.cur_seq_len();
  const float scale = std::sqrt(float(hd));
  // Query t sees slots 0 .. t + (T - s).
  const uint64_t visible = t + (T - s) + 1;
  thread_local std::vector<float> scores;
  scores.resize(visible);
  const float* qh = q + t * c.d_model + h * hd;
  float mx = -std::numeric_limits<float>::infinity();
  for (uint64_t j = 0; j < visible; ++j) {
    float sc = dot_f32(cache.keys.slot(kvh, j), qh, hd) / scale;
    scores[j] = sc;
    mx = std::max(mx, sc);
  }
  float sum = 0.0f;
  for (uint64_t j = 0; j < visible; ++j) {
    scores[j] = std::exp(scores[j] - mx);
    sum += scores[j];
  }
  float* o = out + t * c.d_model + h * hd;
  std::fill(o, o + hd, 0.0f);
  for (uint64_t j = 0; j < visible; ++j) {
    const float p = scores[j] / sum;
    const float* vj = cache.values.slot(kvh, j);
    for (uint64_t d = 0; d < hd; ++d) o[d] += p * vj[d];
  }
}

void attention(const TransformerConfig& c, const float* q, size_t s, const LayerCache& cache, float* out) {
  const uint64_t nh = c.n_heads;
  worker_pool().run(s * nh, [&](size_t task) { attend_one(c, q, s, task / nh, task % nh, cache, out); });
}

float matrix_dot(const MatrixView& w, uint64_t r, const float* x) {
  return w.type == WeightType::BF16 ? dot_bf16(static_cast<const uint16_t*>(w.row(r)), x, w.cols)
                                    : dot_f32(static_cast<const float*>(w.row(r)), x, w.cols);
}

// The phases of one decode step, shared by every participating thread. A phase
// hands out its items through a counter; each participant then waits until all
// items of the phase are done. Nobody waits for a participant, only for work, so
// a thread that joins late (or never) cannot stall the others, and one thread
// alone runs the whole step.
struct alignas(64) PhaseCounter {
  std::atomic<size_t> next{0};
  char pad0[64 - sizeof(std::atomic<size_t>)];
  std::atomic<size_t> done{0};
  char pad1[64 - sizeof(std::atomic<size_t>)];
};

class PhaseRun {
 public:
  explicit PhaseRun(PhaseCounter* counters) : counters_(counters) {}
  template <typename F>
  void phase(size_t items, F&& f) {
    PhaseCounter& pc = counters_[index_++];
    for (;;) {
      size_t i = pc.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= items) break;
      f(i);
      pc.done.fetch_add(1, std::memory_order_release);
    }
    // Spin briefly (a phase lasts microseconds), then yield, so that on a busy
    // machine the thread that still holds an item gets the core back.
    for (unsigned spins = 0; pc.done.load(std::memory_order_acquire) < items; ++spins) {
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

constexpr size_t kRowBlockBytes = 64 * 1024;

size_t rows_per_item(const MatrixView& w) {
  size_t row_bytes = w.cols * (w.type == WeightType::BF16 ? 2 : 4);
  return std::max<size_t>(1, kRowBlockBytes / std::max<size_t>(row_bytes, 1));
}

// One new position, in a single parallel region. The arithmetic is that of the
// general path, operation for operation, so the bits are the same.
void decode_one(const Transformer& m, uint32_t id, std::vector<LayerCache>& caches, const RotaryTable& rotary,
                const LogitRequest& req, std::vector<float>& logits, Scratch& sc) {
  const TransformerConfig& c = m.config;
  const uint64_t d = c.d_model, kvd = c.kv_dim(), hd = c.head_dim();
  const float eps = float(c.norm_eps);
  {
    const void* row = m.tok_embeddings.row(id);
    if (m.tok_embeddings.type == WeightType::BF16)
      for (uint64_t i = 0; i < d; ++i) sc.x[i] = bf16_to_f32(static_cast<const uint16_t*>(row)[i]);
    else
      std::copy_n(static_cast<const float*>(row), d, sc.x.data());
  }
  const uint64_t rows = req.row_end - req.row_begin;
  logits.resize(rows);
  const size_t phases = 8 * c.n_layers + 2;
  std::unique_ptr<PhaseCounter[]> counters(new PhaseCounter[phases]);
  auto blocks = [](uint64_t n, size_t per) { return size_t((n + per - 1) / per); };

  const MatrixView& any_w = m.layers[0].wq;
  const size_t per_d = rows_per_item(any_w);            // rows of width d_model
  const size_t per_h = rows_per_item(m.layers[0].w2);   // rows of width hidden_size
  const size_t per_gu = std::max<size_t>(1, per_d / 2);  // two matrices per row
  const uint64_t qkv_rows = d + 2 * kvd;
  float* x = sc.x.data();
  float* n = sc.n.data();

  auto step = [&](size_t) {
    PhaseRun run(counters.get());
    for (uint64_t l = 0; l < c.n_layers; ++l) {
      const TransformerBlock& b = m.layers[l];
      LayerCache& cache = caches[l];
      run.phase(1, [&](size_t) { rms_norm_rows(x, b.attention_norm.data(), eps, 1, d, n); });
      run.phase(blocks(qkv_rows, per_d), [&](size_t i) {
        const uint64_t r0 = i * per_d, r1 = std::min<uint64_t>(qkv_rows, r0 + per_d);
        for (uint64_t r = r0; r < r1; ++r) {
          if (r < d) sc.q[r] = matrix_dot(b.wq, r, n);
          else if (r < d + kvd) sc.k[r - d] = matrix_dot(b.wk, r - d, n);
          else sc.v[r - d - kvd] = matrix_dot(b.wv, r - d - kvd, n);
        }
      });
      run.phase(1, [&](size_t) {
        const uint64_t start = cache.keys.total_appended();
        for (uint64_t h = 0; h < c.n_heads; ++h) rotary.rotate(sc.q.data() + h * hd, start);
        for (uint64_t h = 0; h < c.n_kv_heads; ++h) rotary.rotate(sc.k.data() + h * hd, start);
        cache.keys.append(sc.k.data(), 1);
        cache.values.append(sc.v.data(), 1);
      });
      run.phase(c.n_heads, [&](size_t h) { attend_one(c, sc.q.data(), 1, 0, h, cache, sc.att.data()); });
      run.phase(blocks(d, per_d), [&](size_t i) {
        const uint64_t r0 = i * per_d, r1 = std::min<uint64_t>(d, r0 + per_d);
        for (uint64_t r = r0; r < r1; ++r) x[r] = x[r] + matrix_dot(b.wo, r, sc.att.data());
      });
      run.phase(1, [&](size_t) { rms_norm_rows(x, b.ffn_norm.data(), eps, 1, d, n); });
      run.phase(blocks(c.hidden_size, per_gu), [&](size_t i) {
        const uint64_t r0 = i * per_gu, r1 = std::min<uint64_t>(c.hidden_size, r0 + per_gu);
        for (uint64_t r = r0; r < r1; ++r) {
          const float g = matrix_dot(b.linear_inner, r, n);
          const float u = matrix_dot(b.linear_outer, r, n);
          sc.gate[r] = g * (1.0f / (1.0f + std::exp(-g))) * u;
        }
      });
      run.phase(blocks(d, per_h), [&](size_t i) {
        const uint64_t r0 = i * per_h, r1 = std::min<uint64_t>(d, r0 + per_h);
        for (uint64_t r = r0; r < r1; ++r) x[r] = x[r] + matrix_dot(b.w2, r, sc.gate.data());
      });
    }
    run.phase(1, [&](size_t) { rms_norm_rows(x, m.norm.data(), eps, 1, d, n); });
    run.phase(blocks(rows, per_d), [&](size_t i) {
      const uint64_t r0 = req.row_begin + i * per_d, r1 = std::min<uint64_t>(req.row_end, r0 + per_d);
      for (uint64_t r = r0; r < r1; ++r) logits[r - req.row_begin] = matrix_dot(m.output, r, n);
    });
  };
  worker_pool().run(worker_pool().thread_count(), step);
}

}  // namespace

Status transformer_forward(const Transformer& m, const uint32_t* ids, size_t s,
                           std::vector<LayerCache>& caches, const RotaryTable& rotary,
                           const LogitRequest& req, std::vector<float>& logits) {
  const TransformerConfig& c = m.config;
  if (s == 0) return fail("no input ids");
  if (s > c.max_seq_len)
    return fail("input of {} tokens does not fit the key-value cache of {} positions", s, c.max_seq_len);
  if (caches.size() != c.n_layers) return fail("expected {} cache pairs, got {}", c.n_layers, caches.size());
  if (req.row_end > c.vocab_size || req.row_begin >= req.row_end)
    return fail("invalid logit rows [{}, {})", req.row_begin, req.row_end);
  for (size_t t = 0; t < s; ++t)
    if (ids[t] >= c.vocab_size) return fail("token id {} is outside the vocabulary of {} ids", ids[t], c.vocab_size);

  thread_local Scratch sc;
  sc.reserve(c, s);
  if (s == 1 && !req.all_positions) {
    decode_one(m, ids[0], caches, rotary, req, logits, sc);
    return ok();
  }
  const uint64_t d = c.d_model, kvd = c.kv_dim(), hd = c.head_dim(), hid = c.hidden_size;
  const float eps = float(c.norm_eps);

  for (size_t t = 0; t < s; ++t) {
    const void* row = m.tok_embeddings.row(ids[t]);
    float* xt = sc.x.data() + t * d;
    if (m.tok_embeddings.type == WeightType::BF16)
      for (uint64_t i = 0; i < d; ++i) xt[i] = bf16_to_f32(static_cast<const uint16_t*>(row)[i]);
    else
      std::copy_n(static_cast<const float*>(row), d, xt);
  }

  for (uint64_t l = 0; l < c.n_layers; ++l) {
    const TransformerBlock& b = m.layers[l];
    LayerCache& cache = caches[l];
    rms_norm_rows(sc.x.data(), b.attention_norm.data(), eps, s, d, sc.n.data());
    MatmulJob qkv[3] = {{&b.wq, sc.q.data()}, {&b.wk, sc.k.data()}, {&b.wv, sc.v.data()}};
    matmul_many(qkv, 3, sc.n.data(), s);
    const uint64_t start = cache.keys.total_appended();
    for (size_t t = 0; t < s; ++t) {
      for (uint64_t h = 0; h < c.n_heads; ++h) rotary.rotate(sc.q.data() + t * d + h * hd, start + t);
      for (uint64_t h = 0; h < c.n_kv_heads; ++h) rotary.rotate(sc.k.data() + t * kvd + h * hd, start + t);
    }
    cache.keys.append(sc.k.data(), s);
    cache.values.append(sc.v.data(), s);
    attention(c, sc.q.data(), s, cache, sc.att.data());
    matmul_rows(b.wo, sc.att.data(), s, 0, d, sc.proj.data(), d);
    for (size_t i = 0; i < s * d; ++i) sc.x[i] = sc.x[i] + sc.proj[i];

    rms_norm_rows(sc.x.data(), b.ffn_norm.data(), eps, s, d, sc.n.data());
    MatmulJob gu[2] = {{&b.linear_inner, sc.gate.data()}, {&b.linear_outer, sc.up.data()}};
    matmul_many(gu, 2, sc.n.data(), s);
    for (size_t i = 0; i < s * hid; ++i) {
      const float g = sc.gate[i];
      sc.gate[i] = g * (1.0f / (1.0f + std::exp(-g))) * sc.up[i];
    }
    matmul_rows(b.w2, sc.gate.data(), s, 0, d, sc.proj.data(), d);
    for (size_t i = 0; i < s * d; ++i) sc.x[i] = sc.x[i] + sc.proj[i];
  }

  const size_t first = req.all_positions ? 0 : s - 1;
  const size_t npos = s - first;
  rms_norm_rows(sc.x.data() + first * d, m.norm.data(), eps, npos, d, sc.n.data());
  const uint64_t rows = req.row_end - req.row_begin;
  logits.resize(npos * rows);
  matmul_rows(m.output, sc.n.data(), npos, req.row_begin, req.row_end, logits.data(), rows);
  return ok();
}

}  // namespace velkor::llama

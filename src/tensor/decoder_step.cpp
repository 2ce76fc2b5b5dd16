// The CPU's fused decoder step: one parallel region per token. Every thread runs
// the same sequence of phases; a phase shares its items out among the
// participants (PhaseBoard) and each waits until all items of the phase are done.
// Nobody waits for a participant, only for work, so a thread that joins late (or
// never) cannot stall the others, and one thread alone runs the whole step.
#include "tensor/decoder_step.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "common/worker_pool.h"
#include "tensor/backend.h"
#include "tensor/cpu_ops.h"
#include "tensor/simd.h"

namespace velkor::tensor {

namespace {

// One participant's count of the items it finished in this step, on a line of its own.
struct alignas(64) Finished {
  std::atomic<size_t> items{0};
};

// The shared state of one step's phases. Participant t owns an even share of each
// phase's items and takes them in order, so it streams through its part of a
// weight matrix; one that runs out takes what is left of the others' shares, so
// a participant that is late (or never comes) only leaves its work to them. A
// phase is over when the participants' counts of finished items add up to every
// item so far: each count has one writer, and nobody waits on a contended line.
class PhaseBoard {
 public:
  // Called once per step: the counters are kept from step to step and only zeroed.
  void reset(size_t participants, size_t phases, size_t groups) {
    if (groups > groups_size_) {
      groups_size_ = groups;
      groups_.reset(new std::atomic<uint32_t>[groups_size_]);
    }
    for (size_t i = 0; i < groups; ++i) groups_[i].store(0, std::memory_order_relaxed);
    parts_ = participants;
    stride_ = (phases + 15) / 16 * 16;  // each participant's counters on lines of their own
    if (parts_ * stride_ > taken_size_) {
      taken_size_ = parts_ * stride_;
      taken_.reset(new std::atomic<uint32_t>[taken_size_]);
    }
    if (parts_ > finished_size_) {
      finished_size_ = parts_;
      finished_.reset(new Finished[finished_size_]);
    }
    for (size_t i = 0; i < parts_ * stride_; ++i) taken_[i].store(0, std::memory_order_relaxed);
    for (size_t i = 0; i < parts_; ++i) finished_[i].items.store(0, std::memory_order_relaxed);
  }
  size_t participants() const { return parts_; }
  std::atomic<uint32_t>& taken(size_t part, size_t phase) { return taken_[part * stride_ + phase]; }
  std::atomic<size_t>& finished(size_t part) { return finished_[part].items; }
  // Count of finished score blocks of one row's key-value head group.
  std::atomic<uint32_t>& group(size_t i) { return groups_[i]; }

 private:
  size_t parts_ = 0, stride_ = 0, taken_size_ = 0, finished_size_ = 0, groups_size_ = 0;
  std::unique_ptr<std::atomic<uint32_t>[]> groups_;
  std::unique_ptr<std::atomic<uint32_t>[]> taken_;
  std::unique_ptr<Finished[]> finished_;
};

// One participant's walk through the phases.
class PhaseRun {
 public:
  PhaseRun(PhaseBoard& board, size_t part) : board_(board), part_(part) {}
  template <typename F>
  void phase(size_t items, F&& f) {
    const size_t phase = index_++, parts = board_.participants();
    target_ += items;
    size_t mine = 0;
    auto take = [&](size_t owner) {
      const size_t begin = owner * items / parts, len = (owner + 1) * items / parts - begin;
      std::atomic<uint32_t>& taken = board_.taken(owner, phase);
      while (taken.load(std::memory_order_relaxed) < len) {
        const size_t i = taken.fetch_add(1, std::memory_order_relaxed);
        if (i >= len) break;
        f(begin + i);
        ++mine;
      }
    };
    take(part_);
    for (size_t k = 1; k < parts; ++k) take((part_ + k) % parts);
    std::atomic<size_t>& own = board_.finished(part_);
    if (mine > 0) own.store(own.load(std::memory_order_relaxed) + mine, std::memory_order_release);
    // Spin briefly (a phase lasts microseconds), then yield, so that on a busy
    // machine the thread that still holds an item gets the core back.
    for (unsigned spins = 0;; ++spins) {
      size_t sum = 0;
      for (size_t o = 0; o < parts; ++o) sum += board_.finished(o).load(std::memory_order_acquire);
      if (sum >= target_) break;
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
  PhaseBoard& board_;
  size_t part_;
  size_t index_ = 0, target_ = 0;
};

constexpr size_t kRowBlockBytes = 64 * 1024;
// Attention: keys per block of scores, head-width elements per pass over the values.
constexpr int64_t kKeyBlock = 64;
constexpr int64_t kWidthSlice = 32;
constexpr int64_t kRepBlock = 4;  // query heads per pass over a slice of values

// Rows of `w` per work item of a product (`mats` matrices per row): about a block
// of weights, an even count where rows pair up. Each participant streams through
// its own share, so the item size only sets how finely the end of a phase is
// shared out; smaller items cost more than they balance.
size_t rows_per_item(const Tensor& w, size_t mats = 1) {
  const size_t row_bytes = std::max<size_t>(1, mats * size_t(w.dim(1)) * dtype_size(w.dtype()));
  const size_t per = std::max<size_t>(1, kRowBlockBytes / row_bytes);
  return per > 1 ? per & ~size_t(1) : per;
}

// A weight matrix as the kernel reads it.
struct Mat {
  const void* data = nullptr;
  DType type = DType::F32;
  size_t cols = 0;
  const void* bias = nullptr;
  DType bias_type = DType::F32;
  // rows of the batch: out[b] = dot(row r, x + b * stride) (+ bias)
  void dots(size_t r, const float* x, size_t stride, int64_t batch, float* out) const {
    if (batch == 2) {
      kernels::row_dot2(data, type, cols, r, x, x + stride, out);
    } else {
      out[0] = kernels::row_dot(data, type, cols, r, x);
    }
    if (bias) {
      const float b = simd::load_any(bias, bias_type, r);
      for (int64_t i = 0; i < batch; ++i) out[i] = out[i] + b;
    }
  }
  // Rows [r0, r1), two at a time where they pair up: put(r, b, out[b]).
  template <typename F>
  void rows(size_t r0, size_t r1, const float* x, size_t stride, int64_t batch, F&& put) const {
    float o[4];
    size_t r = r0;
    for (; r + 2 <= r1; r += 2) {
      kernels::row_dot_pair(data, type, cols, r, x, batch == 2 ? x + stride : x, size_t(batch), o);
      for (int64_t b = 0; b < batch; ++b) {
        float lo = o[2 * b], hi = o[2 * b + 1];
        if (bias) {
          lo = lo + simd::load_any(bias, bias_type, r);
          hi = hi + simd::load_any(bias, bias_type, r + 1);
        }
        put(r, b, lo);
        put(r + 1, b, hi);
      }
    }
    if (r < r1) {
      dots(r, x, stride, batch, o);
      for (int64_t b = 0; b < batch; ++b) put(r, b, o[b]);
    }
  }
};

// The result only borrows the tensors' memory, so they must outlive it. A null or undefined bias
// leaves the pointer null, which dots takes as no bias.
Mat mat(const Tensor* w, const Tensor* bias) {
  Mat m;
  m.data = w->raw();
  m.type = w->dtype();
  m.cols = size_t(w->dim(1));
  if (bias && bias->defined()) {
    m.bias = bias->raw();
    m.bias_type = bias->dtype();
  }
  return m;
}

// `t` widened into `v` (empty for no tensor); v keeps its capacity from call to call.
void widen_into(const Tensor* t, std::vector<float>& v) {
  v.clear();
  if (t == nullptr || !t->defined()) return;
  v.resize(size_t(t->numel()));
  simd::widen(t->raw(), t->dtype(), 0, v.data(), v.size());
}

Status check_matrix(const Tensor* w, int64_t rows, int64_t cols, const char* what) {
  if (w == nullptr || !w->defined() || !is_float(w->dtype()) || w->rank() != 2 || !w->is_host())
    return fail("decoder step: {} must be a float [out, in] matrix", what);
  if (w->dim(0) != rows || w->dim(1) != cols)
    return fail("decoder step: {} is {}, expected [{}, {}]", what, w->shape().to_string(), rows, cols);
  return ok();
}

// Only the element count is compared, not the rank, so a [1, n] tensor passes as well as [n]. An
// absent vector is accepted only when optional.
Status check_vector(const Tensor* v, int64_t n, const char* what, bool optional) {
  if (v == nullptr || !v->defined()) return optional ? ok() : fail("decoder step: {} missing", what);
  if (!is_float(v->dtype()) || v->numel() != n || !v->is_host())
    return fail("decoder step: {} {} does not hold {} values", what, v->shape().to_string(), n);
  return ok();
}

// Weights of one head's scores: exp(s - max) / sum, the sum left to right.
void softmax_in_place(float* sc, int64_t n) {
  float mx = -std::numeric_limits<float>::infinity();
  for (int64_t j = 0; j < n; ++j) mx = std::max(mx, sc[j]);
  float sum = 0.0f;
  for (int64_t j = 0; j < n; ++j) {
    sc[j] = std::exp(sc[j] - mx);
    sum += sc[j];
  }
  for (int64_t j = 0; j < n; ++j) sc[j] = sc[j] / sum;
}

// The pairs of one head rotated at position p (the formula of tensor::rotary).
void rotate(float* v, int64_t d, const float* c, const float* s, int64_t r, RotaryStyle style) {
  if (style == RotaryStyle::AdjacentPairs) {
    for (int64_t i = 0; i < r; ++i) {
      // Both old values are copied first because the second assignment still needs the a that the
      // first one overwrites.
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
  (void)d;
}

}  // namespace

namespace cpu {

namespace {

Status check_cache(const DecoderStepCache& c, int64_t K, int64_t hd) {
  for (Tensor* t : {c.keys, c.values})
    if (t == nullptr || !t->defined() || t->dtype() != DType::F32 || t->rank() != 4 || c.index < 0 ||
        c.index >= t->dim(0) || t->dim(1) != K || t->dim(3) != hd || !t->writable() || !t->is_host())
      return fail("decoder step: cache does not fit [batch, {}, capacity, {}] at row {}", K, hd, c.index);
  if (c.keys->shape() != c.values->shape()) return fail("decoder step: keys and values differ in shape");
  return ok();
}

// Whether two rows would write into the same cache row.
bool same_cache_row(const DecoderStepCache& a, const DecoderStepCache& b) {
  return a.index == b.index && (a.keys->raw() == b.keys->raw() || a.values->raw() == b.values->raw());
}

}  // namespace

Status decoder_step(const DecoderStep& st) {
  const int64_t B = int64_t(st.rows.size()), d = st.d_model, H = st.n_heads, K = st.n_kv_heads, hd = st.head_dim;
  const int64_t F = st.hidden;
  if (B != 1 && B != 2) return fail("decoder step: batch of {} rows (1 or 2)", B);
  if (d < 1 || H < 1 || K < 1 || hd < 1 || F < 1 || H % K != 0) return fail("decoder step: invalid shape");
  const int64_t qd = H * hd, kvd = K * hd;
  if (st.layers.empty()) return fail("decoder step: no layers");
  const size_t L = st.layers.size();
  for (const DecoderStepLayer& l : st.layers) {
    VELKOR_CHECK(check_vector(l.attn_norm, d, "attention norm", false));
    VELKOR_CHECK(check_vector(l.ffn_norm, d, "feed-forward norm", false));
    VELKOR_CHECK(check_matrix(l.wq, qd, d, "query weight"));
    VELKOR_CHECK(check_matrix(l.wk, kvd, d, "key weight"));
    VELKOR_CHECK(check_matrix(l.wv, kvd, d, "value weight"));
    VELKOR_CHECK(check_matrix(l.wo, d, qd, "output weight"));
    VELKOR_CHECK(check_matrix(l.gate, F, d, "gate weight"));
    VELKOR_CHECK(check_matrix(l.up, F, d, "up weight"));
    VELKOR_CHECK(check_matrix(l.down, d, F, "down weight"));
    VELKOR_CHECK(check_vector(l.bq, qd, "query bias", true));
    VELKOR_CHECK(check_vector(l.bk, kvd, "key bias", true));
    VELKOR_CHECK(check_vector(l.bv, kvd, "value bias", true));
    VELKOR_CHECK(check_vector(l.bo, d, "output bias", true));
    VELKOR_CHECK(check_vector(l.bgate, F, "gate bias", true));
    VELKOR_CHECK(check_vector(l.bup, F, "up bias", true));
    VELKOR_CHECK(check_vector(l.bdown, d, "down bias", true));
    VELKOR_CHECK(check_vector(l.q_norm, hd, "query norm", true));
    VELKOR_CHECK(check_vector(l.k_norm, hd, "key norm", true));
  }
  if (!st.rotary || 2 * st.rotary->cos.dim(1) > hd) return fail("decoder step: rotary tables do not fit the heads");
  for (const DecoderStepRow& row : st.rows) {
    if (row.caches.size() != L) return fail("decoder step: {} caches for {} layers", row.caches.size(), L);
    for (const DecoderStepCache& c : row.caches) VELKOR_CHECK(check_cache(c, K, hd));
    const int64_t cap = row.caches[0].keys->dim(2);
    for (const DecoderStepCache& c : row.caches)
      if (c.keys->dim(2) != cap) return fail("decoder step: a row's caches differ in capacity");
    if (row.slot < 0 || row.slot >= cap || row.ring.len < 1 || row.ring.len > cap || row.ring.head < 0 ||
        row.ring.head >= cap)
      return fail("decoder step: bad cache slot");
    if (row.position < 0 || st.rotary->cos.dim(0) <= row.position)
      return fail("decoder step: rotary tables do not cover position {}", row.position);
  }
  if (B == 2)
    for (size_t l = 0; l < L; ++l)
      if (same_cache_row(st.rows[0].caches[l], st.rows[1].caches[l]))
        return fail("decoder step: both rows write the same cache row");
  VELKOR_CHECK(check_vector(st.final_norm, d, "final norm", false));
  int64_t rows = d;
  if (st.head) {
    VELKOR_CHECK(check_matrix(st.head, st.head->dim(0), d, "output head"));
    if (st.head_rows.empty()) return fail("decoder step: no head rows");
    rows = 0;
    for (const HeadRows& r : st.head_rows) {
      if (r.begin < 0 || r.end <= r.begin || r.end > st.head->dim(0))
        return fail("decoder step: invalid head rows [{}, {})", r.begin, r.end);
      rows += r.end - r.begin;
    }
  }
  if (!st.x || st.x->dtype() != DType::F32 || st.x->numel() != B * d || !st.x->writable() || !st.x->is_host())
    return fail("decoder step: x must be writable f32 [{}, {}]", B, d);
  if (!st.out || st.out->dtype() != DType::F32 || st.out->numel() != B * rows || !st.out->writable() ||
      !st.out->is_host())
    return fail("decoder step: out must be writable f32 [{}, {}]", B, rows);

  // Parameters widened once per call (norm weights are small), into buffers kept
  // between calls.
  thread_local std::vector<std::vector<float>> norms_storage;
  thread_local std::vector<float> final_storage;
  std::vector<std::vector<float>>& norms = norms_storage;
  if (norms.size() < 4 * L) norms.resize(4 * L);
  for (size_t l = 0; l < L; ++l) {
    widen_into(st.layers[l].attn_norm, norms[4 * l]);
    widen_into(st.layers[l].ffn_norm, norms[4 * l + 1]);
    widen_into(st.layers[l].q_norm, norms[4 * l + 2]);
    widen_into(st.layers[l].k_norm, norms[4 * l + 3]);
  }
  std::vector<float>& final_norm = final_storage;
  widen_into(st.final_norm, final_norm);
  auto an = [&](size_t l) -> const std::vector<float>& { return norms[4 * l]; };
  auto fn = [&](size_t l) -> const std::vector<float>& { return norms[4 * l + 1]; };
  auto qn = [&](size_t l) -> const std::vector<float>& { return norms[4 * l + 2]; };
  auto kn = [&](size_t l) -> const std::vector<float>& { return norms[4 * l + 3]; };

  // Kept between calls so that a step does not fault in fresh pages. The workers
  // reach them through these pointers (a thread_local named inside the lambda
  // would be each worker's own).
  thread_local std::vector<float> scratch;
  scratch.resize(size_t(B * (2 * qd + 2 * kvd + F)));
  float* q = scratch.data();
  float* k = q + B * qd;
  float* v = k + B * kvd;
  float* att = v + B * kvd;
  float* gate = att + B * qd;
  float* x = st.x->mutable_data<float>();
  float* logits = st.out->mutable_data<float>();
  const float eps = st.eps;
  const int64_t pairs = st.rotary->cos.dim(1);

  // Each row's place: rotary rows, capacity, attended range.
  struct Place {
    const float *rc, *rs;
    int64_t cap, slot, head, first, last;
    float divisor;
    int64_t blocks;  // blocks of attended keys
  };
  Place place[2];
  for (int64_t b = 0; b < B; ++b) {
    const DecoderStepRow& row = st.rows[size_t(b)];
    Place& p = place[b];
    p.rc = st.rotary->cos.data<float>() + row.position * pairs;
    p.rs = st.rotary->sin.data<float>() + row.position * pairs;
    p.cap = row.caches[0].keys->dim(2);
    p.slot = row.slot;
    p.head = row.ring.head;
    p.last = row.ring.len - 1;
    p.first = row.ring.window > 0 ? std::max<int64_t>(0, p.last + 1 - row.ring.window) : 0;
    p.divisor = row.ring.divisor > 0.0f ? row.ring.divisor : std::sqrt(float(hd));
    p.blocks = (p.last + 1 - p.first + kKeyBlock - 1) / kKeyBlock;
  }
  // Scores of every row and query head, `span` apart.
  int64_t span = 0;
  size_t score_items = 0;
  for (int64_t b = 0; b < B; ++b) {
    span = std::max(span, place[b].last + 1 - place[b].first);
    score_items += size_t(K * place[b].blocks);
  }
  thread_local std::vector<float> score_scratch;
  score_scratch.resize(size_t(B * H * span));
  float* scores = score_scratch.data();
  // Row b's keys and values of layer l, from its key-value head 0.
  auto cache_keys = [&](int64_t b, size_t l) {
    const DecoderStepCache& c = st.rows[size_t(b)].caches[l];
    return c.keys->mutable_data<float>() + c.index * K * place[b].cap * hd;
  };
  auto cache_values = [&](int64_t b, size_t l) {
    const DecoderStepCache& c = st.rows[size_t(b)].caches[l];
    return c.values->mutable_data<float>() + c.index * K * place[b].cap * hd;
  };

  const size_t phases = 5 * L + 1;
  thread_local PhaseBoard board_storage;
  PhaseBoard* board = &board_storage;
  board->reset(worker_pool().thread_count(), phases, size_t(B * K));
  auto blocks = [](int64_t count, size_t per) { return size_t((size_t(count) + per - 1) / per); };
  const int64_t qkv_rows = qd + 2 * kvd;
  const size_t per_qkv = rows_per_item(*st.layers[0].wq);
  const size_t per_o = rows_per_item(*st.layers[0].wo);
  const size_t per_gu = rows_per_item(*st.layers[0].gate, 2);  // two matrices per row
  const size_t per_down = rows_per_item(*st.layers[0].down);
  const size_t per_head = st.head ? rows_per_item(*st.head) : 1;
  const int64_t n_rep = H / K;

  // Every participant norms the rows for itself before a phase that reads them:
  // cheaper than a phase of its own, and the same bits whoever computes them.
  auto norm_rows = [&](const std::vector<float>& gamma, float* into) {
    for (int64_t b = 0; b < B; ++b) kernels::rms_norm_rows(x + b * d, gamma.data(), eps, 1, size_t(d), into + b * d);
  };

  auto step = [&](size_t task) {
    PhaseRun run(*board, task);
    thread_local std::vector<float> normed;  // this participant's own
    normed.resize(size_t(B * d));
    float* n = normed.data();
    for (size_t l = 0; l < L; ++l) {
      const DecoderStepLayer& ly = st.layers[l];
      const Mat wq = mat(ly.wq, ly.bq), wk = mat(ly.wk, ly.bk), wv = mat(ly.wv, ly.bv), wo = mat(ly.wo, ly.bo);
      const Mat wg = mat(ly.gate, ly.bgate), wu = mat(ly.up, ly.bup), wd = mat(ly.down, ly.bdown);
      norm_rows(an(l), n);
      run.phase(blocks(qkv_rows, per_qkv), [&](size_t i) {
        const int64_t r0 = int64_t(i * per_qkv), r1 = std::min<int64_t>(qkv_rows, r0 + int64_t(per_qkv));
        // The item's rows of each matrix it overlaps.
        auto part = [&](const Mat& m, int64_t base, int64_t count, float* dst, int64_t width) {
          const int64_t a = std::max(r0, base), e = std::min(r1, base + count);
          if (a < e)
            m.rows(size_t(a - base), size_t(e - base), n, size_t(d), B,
                   [&](size_t r, int64_t b, float val) { dst[b * width + int64_t(r)] = val; });
        };
        part(wq, 0, qd, q, qd);
        part(wk, qd, kvd, k, kvd);
        part(wv, qd + kvd, kvd, v, kvd);
      });
      // Attention in the order of kernels::ring_attend, in one phase, each cached
      // key and value read once for all query heads of its group: scores by
      // blocks of keys, and the last block of a group to finish takes the
      // group's softmax and weighted values. A block of keys takes its group's
      // query heads normed and rotated into a copy of its own; the block that
      // holds the new position also norms and rotates the new key and puts it
      // and its value into the row's slot before it reads them.
      run.phase(score_items, [&](size_t i) {
        int64_t b = 0;
        if (int64_t(i) >= K * place[0].blocks) i -= size_t(K * place[0].blocks), b = 1;
        const Place& p = place[b];
        const int64_t g = int64_t(i) / p.blocks, j0 = p.first + (int64_t(i) % p.blocks) * kKeyBlock;
        const int64_t j1 = std::min(p.last + 1, j0 + kKeyBlock);
        if (j1 == p.last + 1) {
          float* kh = k + (b * K + g) * hd;
          if (!kn(l).empty()) kernels::rms_norm_rows(kh, kn(l).data(), eps, 1, size_t(hd), kh);
          rotate(kh, hd, p.rc, p.rs, pairs, st.rotary_style);
          const size_t at = size_t((g * p.cap + p.slot) * hd);
          std::copy_n(kh, hd, cache_keys(b, l) + at);
          std::copy_n(v + (b * K + g) * hd, hd, cache_values(b, l) + at);
        }
        thread_local std::vector<float> group;  // this thread's copy
        group.resize(size_t(n_rep * hd));
        float* qg = group.data();
        std::copy_n(q + (b * H + g * n_rep) * hd, n_rep * hd, qg);
        for (int64_t r = 0; r < n_rep; ++r) {
          float* qh = qg + r * hd;
          if (!qn(l).empty()) kernels::rms_norm_rows(qh, qn(l).data(), eps, 1, size_t(hd), qh);
          rotate(qh, hd, p.rc, p.rs, pairs, st.rotary_style);
        }
        const float* kb = cache_keys(b, l) + g * p.cap * hd;
        int64_t s = (p.head + j0) % p.cap;
        for (int64_t j = j0; j < j1; ++j) {
          const float* kj = kb + s * hd;
          if (++s == p.cap) s = 0;
          float* sc = scores + (b * H + g * n_rep) * span + (j - p.first);
          // The key against its group's query heads, two per pass over it.
          int64_t r = 0;
          for (; r + 2 <= n_rep; r += 2) {
            float two[2];
            kernels::row_dot2(kj, DType::F32, size_t(hd), 0, qg + r * hd, qg + (r + 1) * hd, two);
            sc[r * span] = two[0] / p.divisor;
            sc[(r + 1) * span] = two[1] / p.divisor;
          }
          if (r < n_rep) sc[r * span] = kernels::dot_f32(kj, qg + r * hd, size_t(hd)) / p.divisor;
        }
        // The group's last block to finish turns its heads' scores into weights.
        std::atomic<uint32_t>& done = board->group(size_t(b * K + g));
        if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == uint32_t(p.blocks)) {
          done.store(0, std::memory_order_relaxed);  // for the next layer (after this phase's end)
          for (int64_t r = 0; r < n_rep; ++r)
            softmax_in_place(scores + (b * H + g * n_rep + r) * span, p.last + 1 - p.first);
          // Then the weighted values of its heads, by slices of the head width.
          const float* vg = cache_values(b, l) + g * p.cap * hd;
          for (int64_t e0 = 0; e0 < hd; e0 += kWidthSlice) {
            const int64_t w = std::min(hd, e0 + kWidthSlice) - e0;
            // Up to kRepBlock query heads of the group per pass over the slice.
            for (int64_t h0 = g * n_rep; h0 < (g + 1) * n_rep; h0 += kRepBlock) {
              const int64_t nh = std::min<int64_t>(kRepBlock, (g + 1) * n_rep - h0);
              kernels::ring_weighted_sum(scores + (b * H + h0) * span, size_t(span), size_t(nh), vg + e0, p.cap, hd,
                                         p.head, p.first, p.last, size_t(w), att + (b * H + h0) * hd + e0, size_t(hd));
            }
          }
        }
      });
      run.phase(blocks(d, per_o), [&](size_t i) {
        const int64_t r0 = int64_t(i * per_o), r1 = std::min<int64_t>(d, r0 + int64_t(per_o));
        wo.rows(size_t(r0), size_t(r1), att, size_t(qd), B,
                [&](size_t r, int64_t b, float val) { x[b * d + int64_t(r)] = x[b * d + int64_t(r)] + val; });
      });
      norm_rows(fn(l), n);
      run.phase(blocks(F, per_gu), [&](size_t i) {
        const int64_t r0 = int64_t(i * per_gu), r1 = std::min<int64_t>(F, r0 + int64_t(per_gu));
        // The gate's products first, then each multiplied by its up product.
        wg.rows(size_t(r0), size_t(r1), n, size_t(d), B,
                [&](size_t r, int64_t b, float g) { gate[b * F + int64_t(r)] = g * (1.0f / (1.0f + std::exp(-g))); });
        wu.rows(size_t(r0), size_t(r1), n, size_t(d), B,
                [&](size_t r, int64_t b, float u) { gate[b * F + int64_t(r)] = gate[b * F + int64_t(r)] * u; });
      });
      run.phase(blocks(d, per_down), [&](size_t i) {
        const int64_t r0 = int64_t(i * per_down), r1 = std::min<int64_t>(d, r0 + int64_t(per_down));
        wd.rows(size_t(r0), size_t(r1), gate, size_t(F), B,
                [&](size_t r, int64_t b, float val) { x[b * d + int64_t(r)] = x[b * d + int64_t(r)] + val; });
      });
    }
    norm_rows(final_norm, n);
    if (st.head) {
      const Mat head = mat(st.head, nullptr);
      run.phase(blocks(rows, per_head), [&](size_t i) {
        // Item i covers output columns [i · per_head, ...) of the concatenated ranges.
        const int64_t o0 = int64_t(i * per_head), o1 = std::min<int64_t>(rows, o0 + int64_t(per_head));
        int64_t base = 0;
        for (const HeadRows& hr : st.head_rows) {
          const int64_t len = hr.end - hr.begin, j0 = std::max(o0, base), j1 = std::min(o1, base + len);
          if (j0 < j1)
            head.rows(size_t(hr.begin + j0 - base), size_t(hr.begin + j1 - base), n, size_t(d), B,
                      [&](size_t r, int64_t b, float val) { logits[b * rows + (int64_t(r) - hr.begin + base)] = val; });
          base += len;
          if (base >= o1) break;
        }
      });
    } else {
      run.phase(1, [&](size_t) { std::copy_n(n, B * d, logits); });
    }
  };
  worker_pool().run(worker_pool().thread_count(), step);
  return ok();
}

}  // namespace cpu

// A backend without a fused step of its own answers with an error; has_decoder_step lets a caller
// ask beforehand.
Status Backend::decoder_step(const DecoderStep&) { return fail("decoder step: not supported on {}", name()); }

// The backend that holds x's buffer is the one that runs the step, so x is checked here, before it
// is used to find that backend.
Status decoder_step(const DecoderStep& st) {
  if (!st.x || !st.x->defined()) return fail("decoder step: no input");
  return st.x->buffer()->backend().decoder_step(st);
}

bool has_decoder_step(const Device& device) { return device.backend().has_decoder_step(); }

}  // namespace velkor::tensor

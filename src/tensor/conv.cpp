/*
 * Computes 1-D convolutions and transposed convolutions on the CPU by turning them into sgemm
 * matrix products, and rescales weights by their norm. The convolutions first validate their
 * arguments and derive a geometry struct, then cut the output into worker pool tasks that write
 * disjoint regions. The forward forms, plain or with a snake and a residual, share conv1d_run; the
 * transposed form treats each output phase modulo the stride as a product of its own. Two
 * reference functions compute the same sums with plain loops after the same geometry checks.
 */
#include "tensor/conv.h"
#include "tensor/cpu_ops.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include <cblas.h>

#include "common/worker_pool.h"
#include "tensor/elementwise.h"
#include "tensor/shape_ops.h"
#include "tensor/simd.h"

namespace velkor::tensor {
namespace {

// The setting is process-wide and made once, at the first convolution. Parallelism comes from the
// pool's tasks, which each call sgemm themselves; BLAS threads on top of them would compete for
// the same cores.
void blas_single_thread() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

// Copies the whole tensor to f32, so the loops that use the result need only one element type.
std::vector<float> widen_all(const Tensor& t) {
  std::vector<float> out(static_cast<size_t>(t.numel()));
  simd::widen(t.raw(), t.dtype(), 0, out.data(), out.size());
  return out;
}

// Sizes of a forward convolution: cin_g and cout_g are channels per group, tout is the output
// length, and left counts the zeros assumed before input sample 0.
struct ConvGeom {
  int64_t b, cin, cout, t, k, cin_g, cout_g, tout, left;
};

Result<ConvGeom> conv_geometry(const Tensor& x, const Tensor& w, const Tensor& bias, const Conv1dOptions& o) {
  if (!x.defined() || x.dtype() != DType::F32 || x.rank() != 3) return fail("conv1d: input must be a 3-D f32 tensor");
  if (!w.defined() || !is_float(w.dtype()) || w.rank() != 3) return fail("conv1d: weight must be a 3-D float tensor");
  if (o.stride < 1 || o.dilation < 1 || o.groups < 1 || o.padding < 0)
    return fail("conv1d: stride, dilation and groups must be positive, padding non-negative");
  ConvGeom g{};
  g.b = x.dim(0);
  g.cin = o.channels_last ? x.dim(2) : x.dim(1);
  g.t = o.channels_last ? x.dim(1) : x.dim(2);
  g.cout = w.dim(0);
  g.k = w.dim(2);
  // The weight is [cout, cin / groups, k], so its second dimension times the groups must give back
  // the input channels.
  if (g.cin % o.groups || g.cout % o.groups || w.dim(1) * o.groups != g.cin)
    return fail("conv1d: weight {} does not fit {} input channels in {} groups", w.shape().to_string(), g.cin, o.groups);
  if (bias.defined() && (!is_float(bias.dtype()) || bias.numel() != g.cout))
    return fail("conv1d: bias {} does not match {} output channels", bias.shape().to_string(), g.cout);
  g.cin_g = g.cin / o.groups;
  g.cout_g = g.cout / o.groups;
  // The input samples one output covers. With k = 3 and dilation 2 the span is 5; a causal
  // convolution then assumes 4 zeros on the left and none on the right, so at stride 1 the output
  // is as long as the input.
  int64_t span = o.dilation * (g.k - 1) + 1;
  g.left = o.causal ? span - 1 : o.padding;
  int64_t tin = g.t + (o.causal ? span - 1 : 2 * o.padding);
  // Guarantees tout >= 1, which the block counts in conv1d_run rely on. For 10 samples, padding 1,
  // k = 3 and stride 2, tin is 12 and tout is (12 - 3) / 2 + 1 = 5.
  if (g.k < 1 || tin < span) return fail("conv1d: input of {} samples is shorter than the kernel span {}", g.t, span);
  g.tout = (tin - span) / o.stride + 1;
  return g;
}

}  // namespace

namespace {

// Snake ahead of a convolution: x + sin(a·x)² · inv, per input channel, with inv
// = 1 / (b + 1e-9) as tensor::snake computes it (the same bits).
struct SnakePre {
  // One value per input channel across all groups. An empty alpha means that no snake is applied.
  std::vector<float> alpha, inv;
  bool on() const { return !alpha.empty(); }
};

Result<SnakePre> snake_pre(const Tensor& alpha, const Tensor& beta, int64_t channels) {
  SnakePre s;
  if (!alpha.defined()) return s;
  // Without a beta, alpha serves as both parameters.
  const Tensor& bt = beta.defined() ? beta : alpha;
  if (!is_float(alpha.dtype()) || !is_float(bt.dtype()) || alpha.numel() != channels || bt.numel() != channels)
    return fail("snake_conv1d: snake parameters must hold {} float values", channels);
  s.alpha = widen_all(alpha);
  s.inv = widen_all(bt);
  for (float& v : s.inv) v = 1.0f / (v + 1e-9f);
  return s;
}

// Input samples [p0, p0 + span) of one channel, zeros outside [0, t), through the
// snake when there is one.
void load_window(const float* xr, int64_t t, int64_t p0, int64_t span, const SnakePre& pre, int64_t c, float* dst) {
  // dst[lo, hi) is the part that overlaps the input. For p0 = -2, t = 10 and span = 5, lo is 2 and
  // hi is 5, so dst gets two zeros and then samples 0 to 2. A window wholly outside the input
  // gives lo == hi and is filled with zeros.
  const int64_t lo = std::clamp<int64_t>(-p0, 0, span), hi = std::clamp<int64_t>(t - p0, 0, span);
  std::fill(dst, dst + lo, 0.0f);
  if (hi > lo) {
    const float* src = xr + p0;
    if (pre.on()) {
      const float a = pre.alpha[size_t(c)], inv = pre.inv[size_t(c)];
      for (int64_t j = lo; j < hi; ++j) {
        const float s = std::sin(a * src[j]);
        dst[j] = src[j] + inv * (s * s);
      }
    } else {
      std::copy(src + lo, src + hi, dst + lo);
    }
  }
  std::fill(dst + std::max(lo, hi), dst + span, 0.0f);
}

// One convolution's products: the output is taken in blocks (each block split into
// chunks of `tb` samples from its own start, one sgemm per chunk or per tap), and a
// chunk's output channels in groups of whole 24-row panels when there are few
// chunks. The split depends on the shape alone.
void conv1d_run(const ConvGeom& g, const Conv1dOptions& o, const float* xp, const float* wp, const std::vector<float>& bf,
                const SnakePre& pre, const float* residual, int64_t block, bool in_place, float* y) {
  blas_single_thread();
  // Weights per output channel, which is also the inner dimension of the im2col product.
  const int64_t kk_all = g.cin_g * g.k;
  // Small reductions: one im2col block of [cin·k, tb] per task and one sgemm.
  // Large ones: one sgemm per tap straight from a padded window (no copy per tap).
  const bool per_tap = kk_all > 2048 && o.stride == 1;
  // Keeps the im2col buffer near 2^18 floats, with the chunk length rounded down to a multiple of
  // 16. For 64 channels and k = 7, kk_all is 448 and 262144 / 448 = 585 becomes 576. The lower
  // bound of 64 wins for very large reductions, so the buffer can then exceed that size.
  const int64_t tb = per_tap ? 1024 : std::clamp<int64_t>((int64_t(1) << 18) / kk_all / 16 * 16, 64, 4096);
  // Zero, negative or oversized values mean a single block over the whole output.
  if (block <= 0 || block > g.tout) block = g.tout;
  const int64_t nouter = (g.tout + block - 1) / block;
  const int64_t per_block = (block + tb - 1) / tb;
  const int64_t last = g.tout - (nouter - 1) * block;
  // Every block but the last has per_block chunks. With tout = 10000, block = 4096 and tb = 576
  // there are 3 blocks; the first two take 8 chunks each and the last, 1808 samples long, takes 4,
  // giving 20.
  const int64_t chunks = (nouter - 1) * per_block + (last + tb - 1) / tb;
  // Output channel groups: whole panels of 24 rows, enough for 64 tasks; none when
  // the output overwrites the input (every group of a chunk reads its inputs).
  int64_t mrows = g.cout_g;
  const int64_t tasks0 = g.b * o.groups * chunks;
  // For cout_g = 256 and 10 tasks, want is min(7, 10) = 7; 256 / 7 rounds up to 37 and then to 48
  // rows, so there are 6 groups and the last has 16 rows. The worker count plays no part, so the
  // products are cut the same way on every machine.
  if (!in_place && tasks0 < 64 && g.cout_g >= 48) {
    const int64_t want = std::min<int64_t>((64 + tasks0 - 1) / tasks0, g.cout_g / 24);
    mrows = ((g.cout_g + want - 1) / want + 23) / 24 * 24;
  }
  const int64_t mgroups = (g.cout_g + mrows - 1) / mrows;
  std::vector<float> taps;
  if (per_tap) {
    // Reorders the weights from [group, cout_g, cin_g, k] to [group, k, cout_g, cin_g], so each
    // tap becomes one contiguous matrix and a channel group is a run of its rows.
    taps.resize(size_t(o.groups * g.k * g.cout_g * g.cin_g));
    worker_pool().parallel_for(size_t(o.groups * g.cout_g), 1, [&](size_t b0, size_t e0) {
      for (size_t r = b0; r < e0; ++r) {
        const int64_t gi = int64_t(r) / g.cout_g, co = int64_t(r) % g.cout_g;
        for (int64_t c = 0; c < g.cin_g; ++c)
          for (int64_t kk = 0; kk < g.k; ++kk)
            taps[size_t(((gi * g.k + kk) * g.cout_g + co) * g.cin_g + c)] =
                wp[((gi * g.cout_g + co) * g.cin_g + c) * g.k + kk];
      }
    });
  }
  worker_pool().run(size_t(tasks0 * mgroups), [&](size_t task) {
    // The task number unpacks from the fastest index to the slowest: channel group, chunk,
    // convolution group, batch item. With 6 channel groups, 20 chunks and one convolution group,
    // task 125 is channel group 5 of chunk 0 in batch item 1.
    const int64_t mg = int64_t(task) % mgroups;
    const int64_t rest = int64_t(task) / mgroups;
    const int64_t ci = rest % chunks;
    const int64_t bg = rest / chunks;
    const int64_t bi = bg / o.groups, gi = bg % o.groups;
    const int64_t ob = ci / per_block, o0 = ob * block + (ci % per_block) * tb;
    // A chunk stops at the end of its block as well as at the end of the output. In the
    // 4096-sample block above, chunk 7 starts at 4032 and holds only 64 samples.
    const int64_t n = std::min({tb, g.tout - o0, (ob + 1) * block - o0});
    const int64_t m0 = mg * mrows, m = std::min(mrows, g.cout_g - m0);
    const float* xg = xp + (bi * g.cin + gi * g.cin_g) * g.t;
    const float* wg = wp + (gi * g.cout_g + m0) * kk_all;
    float* yg = y + (bi * g.cout + gi * g.cout_g + m0) * g.tout + o0;
    // Scratch kept by each thread between tasks. resize does not clear old contents, so every
    // element used must be written again, as load_window and the im2col loop do.
    thread_local std::vector<float> win, buf;
    const int64_t span = (n - 1) * o.stride + (g.k - 1) * o.dilation + 1;
    // Input position of the first tap of the chunk's first output; it is negative where the window
    // reaches into the left padding.
    const int64_t p0 = o0 * o.stride - g.left;
    win.resize(size_t(g.cin_g * span));
    // The input is copied out before anything is written to yg, which is what lets a pointwise
    // convolution overwrite its input.
    for (int64_t c = 0; c < g.cin_g; ++c) load_window(xg + c * g.t, g.t, p0, span, pre, gi * g.cin_g + c, win.data() + c * span);
    if (per_tap) {
      for (int64_t kk = 0; kk < g.k; ++kk) {
        const float* wtap = taps.data() + ((gi * g.k + kk) * g.cout_g + m0) * g.cin_g;
        // Shifting the window pointer by kk * dilation lines up tap kk for all n outputs, which
        // works only at stride 1 because sgemm reads consecutive columns. The first tap uses beta
        // 0 to overwrite uninitialised output and the later ones add to it.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(m), int(n), int(g.cin_g), 1.0f, wtap, int(g.cin_g),
                    win.data() + kk * o.dilation, int(span), kk == 0 ? 0.0f : 1.0f, yg, int(g.tout));
      }
    } else {
      const float* cols = win.data();
      int64_t ldc = span;
      // With one tap and stride 1 the span equals n, so the window already is the matrix and needs
      // no copy.
      if (g.k > 1 || o.stride > 1) {
        buf.resize(size_t(kk_all * n));
        for (int64_t c = 0; c < g.cin_g; ++c)
          for (int64_t kk = 0; kk < g.k; ++kk) {
            // Row c * k + kk follows the weight's own [cin_g, k] order, so wg can be passed to
            // sgemm without reordering.
            float* row = buf.data() + (c * g.k + kk) * n;
            const float* wr = win.data() + c * span + kk * o.dilation;
            if (o.stride == 1) std::copy(wr, wr + n, row);
            else
              for (int64_t j = 0; j < n; ++j) row[j] = wr[j * o.stride];
          }
        cols = buf.data();
        ldc = n;
      }
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(m), int(n), int(kk_all), 1.0f, wg, int(kk_all), cols,
                  int(ldc), 0.0f, yg, int(g.tout));
    }
    if (!bf.empty())
      for (int64_t co = 0; co < m; ++co) {
        const float bv = bf[size_t(gi * g.cout_g + m0 + co)];
        for (int64_t j = 0; j < n; ++j) yg[co * g.tout + j] += bv;
      }
    if (residual) {
      const float* rg = residual + (bi * g.cout + gi * g.cout_g + m0) * g.tout + o0;
      for (int64_t co = 0; co < m; ++co)
        for (int64_t j = 0; j < n; ++j) yg[co * g.tout + j] += rg[co * g.tout + j];
    }
  });
}

// wp points either into wf or into the caller's weight tensor, which must then outlive this
// struct. Moving the struct keeps wp valid because the vector's heap block moves along; a copy's
// wp would still point into the source's wf.
struct ConvInputs {
  ConvGeom g;
  Tensor x;
  std::vector<float> wf, bf;
  const float* wp = nullptr;
};

Result<ConvInputs> conv_inputs(const Tensor& x_in, const Tensor& w, const Tensor& bias, const Conv1dOptions& o) {
  VELKOR_TRY(g, conv_geometry(x_in, w, bias, o));
  ConvInputs in;
  in.g = g;
  in.x = x_in;
  // The geometry above was read from the original layout; from here on the data is [batch,
  // channels, time].
  if (o.channels_last) {
    VELKOR_TRY(t, transpose(x_in, 1, 2));
    in.x = t;
  }
  in.wp = w.data<float>();
  if (w.dtype() != DType::F32) {
    in.wf = widen_all(w);
    in.wp = in.wf.data();
  }
  // An empty bf stands for no bias.
  if (bias.defined()) in.bf = widen_all(bias);
  return in;
}

}  // namespace

namespace cpu {
Result<Tensor> conv1d(const Tensor& x_in, const Tensor& w, const Tensor& bias, const Conv1dOptions& o) {
  VELKOR_TRY(in, conv_inputs(x_in, w, bias, o));
  VELKOR_TRY(out, Tensor::empty(DType::F32, Shape{in.g.b, in.g.cout, in.g.tout}));
  // No snake, no residual and block 0, so the output is one block; the fresh output tensor cannot
  // overlap the input.
  conv1d_run(in.g, o, in.x.data<float>(), in.wp, in.bf, SnakePre{}, nullptr, 0, false, out.mutable_data<float>());
  if (o.channels_last) return transpose(out, 1, 2);
  return out;
}

Status snake_conv1d_into(const Tensor& x, const Tensor& alpha, const Tensor& beta, const Tensor& w, const Tensor& bias,
                         const Tensor& residual, const Conv1dOptions& o, int64_t block, Tensor& out) {
  if (o.channels_last) return fail("snake_conv1d: channels-last input is not supported");
  VELKOR_TRY(in, conv_inputs(x, w, bias, o));
  const ConvGeom& g = in.g;
  VELKOR_TRY(pre, snake_pre(alpha, beta, g.cin));
  const Shape shape{g.b, g.cout, g.tout};
  if (residual.defined() && (residual.dtype() != DType::F32 || residual.shape() != shape))
    return fail("snake_conv1d: residual {} does not match the output {}", residual.shape().to_string(), shape.to_string());
  if (!out.defined() || out.dtype() != DType::F32 || out.shape() != shape || !out.writable())
    return fail("snake_conv1d: output must be a writable f32 tensor of shape {}", shape.to_string());
  const bool in_place = out.shares_storage_with(x);
  // With one tap, stride 1 and no left padding, a chunk reads exactly the time positions it
  // writes. A wider kernel would read neighbours that another task may already have overwritten,
  // and so would an output that starts at a different address.
  if (in_place && (g.k != 1 || o.stride != 1 || g.left != 0 || out.raw() != x.raw()))
    return fail("snake_conv1d: only a pointwise convolution may overwrite its input");
  conv1d_run(g, o, in.x.data<float>(), in.wp, in.bf, pre, residual.defined() ? residual.data<float>() : nullptr, block,
             in_place, out.mutable_data<float>());
  return ok();
}

Result<Tensor> snake_conv1d(const Tensor& x, const Tensor& alpha, const Tensor& beta, const Tensor& w, const Tensor& bias,
                            const Tensor& residual, const Conv1dOptions& o, int64_t block) {
  // Computed here only to size the output; the into form derives it again and makes the remaining
  // checks.
  VELKOR_TRY(g, conv_geometry(x, w, bias, o));
  VELKOR_TRY(out, Tensor::empty(DType::F32, Shape{g.b, g.cout, g.tout}));
  VELKOR_CHECK(cpu::snake_conv1d_into(x, alpha, beta, w, bias, residual, o, block, out));
  return out;
}
}  // namespace cpu

namespace cpu {
// Sums each output sample directly from the definition, without sgemm, windows or tasks. The
// additions run in a different order from the fast path, so the last bits may differ.
Result<Tensor> conv1d_reference(const Tensor& x_in, const Tensor& w, const Tensor& bias, const Conv1dOptions& o) {
  VELKOR_TRY(g, conv_geometry(x_in, w, bias, o));
  Tensor x = x_in;
  if (o.channels_last) { VELKOR_TRY(t, transpose(x_in, 1, 2)); x = t; }
  std::vector<float> wf = widen_all(w);
  std::vector<float> bf = bias.defined() ? widen_all(bias) : std::vector<float>();
  VELKOR_TRY(out, Tensor::empty(DType::F32, Shape{g.b, g.cout, g.tout}));
  const float* xp = x.data<float>();
  float* y = out.mutable_data<float>();
  for (int64_t bi = 0; bi < g.b; ++bi)
    for (int64_t co = 0; co < g.cout; ++co) {
      int64_t gi = co / g.cout_g;
      for (int64_t j = 0; j < g.tout; ++j) {
        float s = 0.0f;
        for (int64_t c = 0; c < g.cin_g; ++c)
          for (int64_t kk = 0; kk < g.k; ++kk) {
            int64_t p = j * o.stride - g.left + kk * o.dilation;
            // Skipping positions outside the input has the effect of zero padding. For a causal k
            // = 3 at j = 0 the positions are -2, -1 and 0, so only the last tap contributes.
            if (p >= 0 && p < g.t) s += wf[size_t((co * g.cin_g + c) * g.k + kk)] * xp[(bi * g.cin + gi * g.cin_g + c) * g.t + p];
          }
        if (!bf.empty()) s += bf[size_t(co)];
        y[(bi * g.cout + co) * g.tout + j] = s;
      }
    }
  if (o.channels_last) return transpose(out, 1, 2);
  return out;
}
}  // namespace cpu

namespace {

// Sizes of a transposed convolution; tfull is the output length after padding but before trim_left
// and trim_right are cut off.
struct ConvTGeom {
  int64_t b, cin, cout, t, k, cin_g, cout_g, tfull;
};

Result<ConvTGeom> convt_geometry(const Tensor& x, const Tensor& w, const Tensor& bias, const ConvTranspose1dOptions& o) {
  if (!x.defined() || x.dtype() != DType::F32 || x.rank() != 3) return fail("conv_transpose1d: input must be a 3-D f32 tensor");
  if (!w.defined() || !is_float(w.dtype()) || w.rank() != 3) return fail("conv_transpose1d: weight must be a 3-D float tensor");
  if (o.stride < 1 || o.dilation < 1 || o.groups < 1 || o.padding < 0 || o.output_padding < 0 || o.trim_left < 0 ||
      o.trim_right < 0)
    return fail("conv_transpose1d: invalid stride, dilation, groups, padding or trimming");
  ConvTGeom g{};
  g.b = x.dim(0);
  g.cin = x.dim(1);
  g.t = x.dim(2);
  g.k = w.dim(2);
  // The weight is [cin, cout / groups, k], input channels first, unlike the forward convolution's.
  if (w.dim(0) != g.cin || g.cin % o.groups)
    return fail("conv_transpose1d: weight {} does not fit {} input channels in {} groups", w.shape().to_string(), g.cin, o.groups);
  g.cout_g = w.dim(1);
  g.cout = g.cout_g * o.groups;
  g.cin_g = g.cin / o.groups;
  if (bias.defined() && (!is_float(bias.dtype()) || bias.numel() != g.cout))
    return fail("conv_transpose1d: bias {} does not match {} output channels", bias.shape().to_string(), g.cout);
  // For t = 5, stride 2, padding 1, k = 4, dilation 1 and no output padding this is 8 - 2 + 3 + 0
  // + 1 = 10.
  g.tfull = (g.t - 1) * o.stride - 2 * o.padding + o.dilation * (g.k - 1) + o.output_padding + 1;
  if (g.t < 1 || g.k < 1 || g.tfull - o.trim_left - o.trim_right < 0)
    return fail("conv_transpose1d: {} input samples give no output", g.t);
  return g;
}

}  // namespace

namespace cpu {
Result<Tensor> conv_transpose1d(const Tensor& x, const Tensor& w, const Tensor& bias, const ConvTranspose1dOptions& o) {
  VELKOR_TRY(g, convt_geometry(x, w, bias, o));
  blas_single_thread();
  std::vector<float> wf = widen_all(w);
  std::vector<float> bf = bias.defined() ? widen_all(bias) : std::vector<float>();
  const int64_t s = o.stride;
  // Output sample q = ph + s·j of phase ph receives tap kk exactly when
  // (ph + padding − kk·dilation) is a multiple of s, from input j + c(kk).
  struct Phase {
    // taps lists the kernel positions that reach this phase, and shift holds for each the offset
    // from j to the input sample it multiplies.
    std::vector<int64_t> taps, shift;
    std::vector<float> a;  // per group [cout_g, cin_g · taps]
  };
  std::vector<Phase> phases(static_cast<size_t>(s));
  for (int64_t ph = 0; ph < s; ++ph) {
    Phase& P = phases[size_t(ph)];
    for (int64_t kk = 0; kk < g.k; ++kk) {
      int64_t num = ph + o.padding - kk * o.dilation;
      // With stride 2, padding 1, k = 4 and dilation 1, phase 0 takes taps 1 and 3 with shifts 0
      // and -1, and phase 1 takes taps 0 and 2 with shifts 1 and 0.
      if (((num % s) + s) % s == 0) {
        P.taps.push_back(kk);
        P.shift.push_back(num >= 0 ? num / s : -((-num) / s));
      }
    }
    // Transposes the weights to output channels first, with columns ordered by input channel and
    // then tap; the rows of col below must keep that same order.
    int64_t nt = int64_t(P.taps.size());
    P.a.resize(size_t(o.groups * g.cout_g * g.cin_g * nt));
    for (int64_t gi = 0; gi < o.groups; ++gi)
      for (int64_t co = 0; co < g.cout_g; ++co)
        for (int64_t c = 0; c < g.cin_g; ++c)
          for (int64_t ti = 0; ti < nt; ++ti)
            P.a[size_t(((gi * g.cout_g + co) * g.cin_g + c) * nt + ti)] =
                wf[size_t(((gi * g.cin_g + c) * g.cout_g + co) * g.k + P.taps[size_t(ti)])];
  }
  VELKOR_TRY(full, Tensor::empty(DType::F32, Shape{g.b, g.cout, g.tfull}));
  const float* xp = x.data<float>();
  float* y = full.mutable_data<float>();
  const int64_t jn = (g.tfull + s - 1) / s;  // samples per phase (at most)
  // Used only to choose the block length; col is sized from each phase's actual tap count.
  const int64_t max_taps = (g.k + s - 1) / s;
  const int64_t jb = std::clamp<int64_t>((int64_t(1) << 18) / std::max<int64_t>(1, g.cin_g * max_taps) / 16 * 16, 64, 4096);
  const int64_t nblocks = (jn + jb - 1) / jb;
  // A task covers outputs s * j0 up to s * (j0 + n) in every phase for one group of one batch
  // item, so no two tasks write the same sample.
  worker_pool().run(size_t(g.b * o.groups * nblocks), [&](size_t task) {
    int64_t blk = int64_t(task) % nblocks;
    int64_t bg = int64_t(task) / nblocks;
    int64_t bi = bg / o.groups, gi = bg % o.groups;
    int64_t j0 = blk * jb, n = std::min(jb, jn - j0);
    const float* xg = xp + (bi * g.cin + gi * g.cin_g) * g.t;
    float* yg = y + (bi * g.cout + gi * g.cout_g) * g.tfull;
    thread_local std::vector<float> col, z;
    // Samples of one phase lie s apart in the output, while sgemm writes consecutive columns. The
    // product therefore goes to z first and is spread out afterwards.
    z.resize(size_t(g.cout_g * n));
    for (int64_t ph = 0; ph < s; ++ph) {
      const Phase& P = phases[size_t(ph)];
      int64_t nt = int64_t(P.taps.size());
      int64_t kdim = g.cin_g * nt;
      // A phase may receive no tap, as odd phases do with stride 2, dilation 2 and no padding. Its
      // samples are then zero plus the bias.
      if (nt == 0) {
        std::fill(z.begin(), z.end(), 0.0f);
      } else {
        col.resize(size_t(kdim * n));
        for (int64_t c = 0; c < g.cin_g; ++c)
          for (int64_t ti = 0; ti < nt; ++ti) {
            float* row = col.data() + (c * nt + ti) * n;
            // Input index for column 0 of this row. With base = -1, n = 64 and 50 input samples,
            // lo is 1 and hi is 51: one zero, the 50 samples, then 13 zeros.
            int64_t base = j0 + P.shift[size_t(ti)];
            int64_t lo = std::clamp<int64_t>(-base, 0, n), hi = std::clamp<int64_t>(g.t - base, 0, n);
            std::fill(row, row + lo, 0.0f);
            if (hi > lo) std::copy(xg + c * g.t + base + lo, xg + c * g.t + base + hi, row + lo);
            std::fill(row + std::max(lo, hi), row + n, 0.0f);
          }
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(g.cout_g), int(n), int(kdim), 1.0f,
                    P.a.data() + gi * g.cout_g * kdim, int(kdim), col.data(), int(n), 0.0f, z.data(), int(n));
      }
      for (int64_t co = 0; co < g.cout_g; ++co) {
        float bv = bf.empty() ? 0.0f : bf[size_t(gi * g.cout_g + co)];
        for (int64_t j = 0; j < n; ++j) {
          int64_t q = ph + s * (j0 + j);
          // jn is rounded up, so later phases can run past the end. With tfull = 9 and stride 2,
          // jn is 5 and phase 1 at j = 4 would give q = 9, which is dropped.
          if (q < g.tfull) yg[co * g.tfull + q] = z[size_t(co * n + j)] + bv;
        }
      }
    }
  });
  if (o.trim_left == 0 && o.trim_right == 0) return full;
  // Trimming happens after the full output, bias included, has been computed.
  return cpu::slice(full, 2, o.trim_left, g.tfull - o.trim_right);
}
}  // namespace cpu

namespace cpu {
// Works the other way round from the phase products: each input sample is scattered onto the
// outputs it reaches.
Result<Tensor> conv_transpose1d_reference(const Tensor& x, const Tensor& w, const Tensor& bias,
                                          const ConvTranspose1dOptions& o) {
  VELKOR_TRY(g, convt_geometry(x, w, bias, o));
  std::vector<float> wf = widen_all(w);
  std::vector<float> bf = bias.defined() ? widen_all(bias) : std::vector<float>();
  // Must start at zero, since outputs collect several contributions and those reached by no tap
  // keep only the bias.
  std::vector<float> acc(static_cast<size_t>(g.b * g.cout * g.tfull), 0.0f);
  const float* xp = x.data<float>();
  for (int64_t bi = 0; bi < g.b; ++bi)
    for (int64_t ci = 0; ci < g.cin; ++ci) {
      int64_t gi = ci / g.cin_g;
      for (int64_t co = 0; co < g.cout_g; ++co)
        for (int64_t t = 0; t < g.t; ++t)
          for (int64_t kk = 0; kk < g.k; ++kk) {
            int64_t q = t * o.stride - o.padding + kk * o.dilation;
            // Drops contributions that padding cuts from either end.
            if (q >= 0 && q < g.tfull)
              acc[size_t((bi * g.cout + gi * g.cout_g + co) * g.tfull + q)] +=
                  xp[(bi * g.cin + ci) * g.t + t] * wf[size_t((ci * g.cout_g + co) * g.k + kk)];
          }
    }
  if (!bf.empty())
    for (int64_t bi = 0; bi < g.b; ++bi)
      for (int64_t co = 0; co < g.cout; ++co)
        for (int64_t q = 0; q < g.tfull; ++q) acc[size_t((bi * g.cout + co) * g.tfull + q)] += bf[size_t(co)];
  VELKOR_TRY(full, Tensor::from_f32(Shape{g.b, g.cout, g.tfull}, acc));
  if (o.trim_left == 0 && o.trim_right == 0) return full;
  return cpu::slice(full, 2, o.trim_left, g.tfull - o.trim_right);
}
}  // namespace cpu

namespace cpu {
// Scales v so that each entry along the axis has the norm given by gain, taking the norm over all
// other dimensions. A slice {3, 4} with gain 10 has norm 5, is multiplied by 2 and becomes {6, 8}.
Result<Tensor> weight_norm(const Tensor& v, const Tensor& gain, int axis_in) {
  if (!v.defined() || !is_float(v.dtype()) || v.rank() < 1) return fail("weight_norm: v must be a float tensor");
  int axis = axis_in < 0 ? axis_in + v.rank() : axis_in;
  if (axis < 0 || axis >= v.rank()) return fail("weight_norm: axis {} out of range", axis_in);
  int64_t rows = v.dim(axis);
  if (!gain.defined() || !is_float(gain.dtype()) || gain.numel() != rows)
    return fail("weight_norm: g {} does not match {} entries along axis {}", gain.shape().to_string(), rows, axis);
  // Views v as [outer, rows, inner] around the axis, so one triple loop serves any rank and axis.
  int64_t outer = 1, inner = 1;
  for (int i = 0; i < axis; ++i) outer *= v.dim(i);
  for (int i = axis + 1; i < v.rank(); ++i) inner *= v.dim(i);
  std::vector<float> vf = widen_all(v), gf = widen_all(gain);
  std::vector<float> norm(static_cast<size_t>(rows), 0.0f);
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t i = 0; i < inner; ++i) {
        float e = vf[size_t((o * rows + r) * inner + i)];
        norm[size_t(r)] += e * e;
      }
  for (float& n : norm) n = std::sqrt(n);
  VELKOR_TRY(out, Tensor::empty(DType::F32, v.shape()));
  float* y = out.mutable_data<float>();
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t i = 0; i < inner; ++i) {
        size_t at = size_t((o * rows + r) * inner + i);
        y[at] = vf[at] * (gf[size_t(r)] / norm[size_t(r)]);
      }
  return out;
}
}  // namespace cpu

}  // namespace velkor::tensor

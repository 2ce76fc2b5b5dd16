/*
 * Computes grouped 1-D convolution and transposed convolution on host f32 memory, plus weight
 * normalisation. Each convolution first turns shapes and options into a geometry struct, which
 * rejects bad input before anything is allocated. The blocked versions then cut the output into
 * blocks of time that worker pool tasks compute with sgemm; tasks write disjoint parts of the
 * output, so they need no locks. The reference versions go through the same geometry functions but
 * use plain loops, which makes them an independent check on the blocked arithmetic.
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

void blas_single_thread() {
  // The pool tasks already call sgemm in parallel, so OpenBLAS threads on top would compete for
  // the same cores. The setting is process-wide, and call_once applies it a single time even when
  // convolutions start on several threads.
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

std::vector<float> widen_all(const Tensor& t) {
  std::vector<float> out(static_cast<size_t>(t.numel()));
  simd::widen(t.raw(), t.dtype(), 0, out.data(), out.size());
  return out;
}

struct ConvGeom {
  int64_t b, cin, cout, t, k, cin_g, cout_g, tout, left;
};

// Validates the shapes the kernels later index by, since they use raw pointer arithmetic. Only the
// layout of x depends on channels_last; the weight is [cout, cin / groups, k] either way.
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
  if (g.cin % o.groups || g.cout % o.groups || w.dim(1) * o.groups != g.cin)
    return fail("conv1d: weight {} does not fit {} input channels in {} groups", w.shape().to_string(), g.cin, o.groups);
  if (bias.defined() && (!is_float(bias.dtype()) || bias.numel() != g.cout))
    return fail("conv1d: bias {} does not match {} output channels", bias.shape().to_string(), g.cout);
  g.cin_g = g.cin / o.groups;
  g.cout_g = g.cout / o.groups;
  // The span is how many input samples one output reaches across. With k = 3 and dilation 2 it is
  // 5; a causal run over 10 samples then has left = 4, tin = 14 and, at stride 1, tout = 10. With
  // padding 1 and stride 2 instead, tin = 12 and tout = (12 − 5) / 2 + 1 = 4.
  int64_t span = o.dilation * (g.k - 1) + 1;
  g.left = o.causal ? span - 1 : o.padding;
  int64_t tin = g.t + (o.causal ? span - 1 : 2 * o.padding);
  // Must come before the division: a negative tin − span would round towards zero and could pass
  // as one output sample.
  if (g.k < 1 || tin < span) return fail("conv1d: input of {} samples is shorter than the kernel span {}", g.t, span);
  g.tout = (tin - span) / o.stride + 1;
  return g;
}

}  // namespace

namespace cpu {
Result<Tensor> conv1d(const Tensor& x_in, const Tensor& w, const Tensor& bias, const Conv1dOptions& o) {
  VELKOR_TRY(g, conv_geometry(x_in, w, bias, o));
  Tensor x = x_in;
  if (o.channels_last) { VELKOR_TRY(t, transpose(x_in, 1, 2)); x = t; }
  blas_single_thread();
  std::vector<float> wf;
  const float* wp = w.data<float>();
  // f32 weights are read in place; other types go through wf, which has to stay alive while the
  // tasks use wp.
  if (w.dtype() != DType::F32) {
    wf = widen_all(w);
    wp = wf.data();
  }
  std::vector<float> bf = bias.defined() ? widen_all(bias) : std::vector<float>();
  VELKOR_TRY(out, Tensor::empty(DType::F32, Shape{g.b, g.cout, g.tout}));
  const float* xp = x.data<float>();
  float* y = out.mutable_data<float>();
  const int64_t kk_all = g.cin_g * g.k;
  // Small reductions: one im2col block of [cin·k, tb] per task and one sgemm.
  // Large ones: one sgemm per tap straight from a padded window (no copy per tap).
  const bool per_tap = kk_all > 2048 && o.stride == 1;
  // Keeps the im2col block near 2^18 floats, rounded down to a multiple of 16 columns and held
  // between 64 and 4096. For 64 channels per group and k = 7, kk_all is 448, 262144 / 448 gives
  // 585, and tb becomes 576.
  const int64_t tb = per_tap ? 1024 : std::clamp<int64_t>((int64_t(1) << 18) / kk_all / 16 * 16, 64, 4096);
  const int64_t nblocks = (g.tout + tb - 1) / tb;
  // Per-tap weight matrices [groups, k, cout_g, cin_g] for the per-tap path.
  std::vector<float> taps;
  // The stored weight has the tap as its innermost index, so one tap's coefficients lie k floats
  // apart. Reordering makes each tap a contiguous [cout_g, cin_g] matrix that sgemm can take
  // directly.
  if (per_tap) {
    taps.resize(size_t(o.groups * g.k * g.cout_g * g.cin_g));
    for (int64_t gi = 0; gi < o.groups; ++gi)
      for (int64_t co = 0; co < g.cout_g; ++co)
        for (int64_t c = 0; c < g.cin_g; ++c)
          for (int64_t kk = 0; kk < g.k; ++kk)
            taps[size_t(((gi * g.k + kk) * g.cout_g + co) * g.cin_g + c)] = wp[((gi * g.cout_g + co) * g.cin_g + c) * g.k + kk];
  }
  // Block varies fastest in the task number, then group, then batch. The locals are captured by
  // reference and out is used right after, so run has to finish the tasks before this function
  // goes on.
  worker_pool().run(size_t(g.b * o.groups * nblocks), [&](size_t task) {
    int64_t blk = int64_t(task) % nblocks;
    int64_t bg = int64_t(task) / nblocks;
    int64_t bi = bg / o.groups, gi = bg % o.groups;
    int64_t o0 = blk * tb, n = std::min(tb, g.tout - o0);
    const float* xg = xp + (bi * g.cin + gi * g.cin_g) * g.t;
    const float* wg = wp + gi * g.cout_g * kk_all;
    float* yg = y + (bi * g.cout + gi * g.cout_g) * g.tout + o0;
    thread_local std::vector<float> buf;
    if (per_tap) {
      int64_t span = n - 1 + (g.k - 1) * o.dilation + 1;
      // assign rather than resize, because window parts in the padding must read as zero and the
      // buffer may hold an earlier task's samples.
      buf.assign(size_t(g.cin_g * span), 0.0f);
      // p0 is the input position of window column 0 and is negative inside the left padding. With
      // o0 = 0 and left = 4 it is −4, so lo = 4 and columns 0 to 3 stay zero; hi stops the copy at
      // the end of the input.
      int64_t p0 = o0 - g.left;
      int64_t lo = std::max<int64_t>(0, -p0), hi = std::min<int64_t>(span, g.t - p0);
      for (int64_t c = 0; c < g.cin_g && hi > lo; ++c)
        std::copy(xg + c * g.t + p0 + lo, xg + c * g.t + p0 + hi, buf.data() + c * span + lo);
      for (int64_t kk = 0; kk < g.k; ++kk) {
        const float* wtap = taps.data() + ((gi * g.k + kk) * g.cout_g) * g.cin_g;
        // Tap kk reads the same window kk · dilation columns further on, which works only at
        // stride 1, where neighbouring outputs use neighbouring samples. The first tap has beta 0
        // and overwrites what the new tensor held; later taps add to it.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(g.cout_g), int(n), int(g.cin_g), 1.0f, wtap,
                    int(g.cin_g), buf.data() + kk * o.dilation, int(span), kk == 0 ? 0.0f : 1.0f, yg, int(g.tout));
      }
    } else {
      buf.resize(size_t(kk_all * n));
      for (int64_t c = 0; c < g.cin_g; ++c)
        for (int64_t kk = 0; kk < g.k; ++kk) {
          float* row = buf.data() + (c * g.k + kk) * n;
          int64_t base = o0 * o.stride - g.left + kk * o.dilation;
          const float* xr = xg + c * g.t;
          if (o.stride == 1) {
            // Columns [lo, hi) of the row fall inside the input. With base = −2, n = 8 and t = 5
            // that is [2, 7): two zeros, five samples, one zero.
            int64_t lo = std::clamp<int64_t>(-base, 0, n), hi = std::clamp<int64_t>(g.t - base, 0, n);
            std::fill(row, row + lo, 0.0f);
            if (hi > lo) std::copy(xr + base + lo, xr + base + hi, row + lo);
            std::fill(row + std::max(lo, hi), row + n, 0.0f);
          } else {
            for (int64_t j = 0; j < n; ++j) {
              int64_t p = base + j * o.stride;
              row[j] = (p >= 0 && p < g.t) ? xr[p] : 0.0f;
            }
          }
        }
      // The im2col rows run over channel, then tap, as the stored weight does, so wg needs no
      // reordering. beta 0 overwrites yg, which is why the bias is added afterwards.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(g.cout_g), int(n), int(kk_all), 1.0f, wg,
                  int(kk_all), buf.data(), int(n), 0.0f, yg, int(g.tout));
    }
    if (!bf.empty())
      for (int64_t co = 0; co < g.cout_g; ++co) {
        float bv = bf[size_t(gi * g.cout_g + co)];
        for (int64_t j = 0; j < n; ++j) yg[co * g.tout + j] += bv;
      }
  });
  if (o.channels_last) return transpose(out, 1, 2);
  return out;
}
}  // namespace cpu

namespace cpu {
// Evaluates the defining sum one output sample at a time. The additions come in a different order
// than in sgemm, so the last bits may differ from conv1d.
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
  if (w.dim(0) != g.cin || g.cin % o.groups)
    return fail("conv_transpose1d: weight {} does not fit {} input channels in {} groups", w.shape().to_string(), g.cin, o.groups);
  g.cout_g = w.dim(1);
  g.cout = g.cout_g * o.groups;
  g.cin_g = g.cin / o.groups;
  if (bias.defined() && (!is_float(bias.dtype()) || bias.numel() != g.cout))
    return fail("conv_transpose1d: bias {} does not match {} output channels", bias.shape().to_string(), g.cout);
  // With t = 5, stride 4, padding 2, k = 8, dilation 1 and no output padding this is 16 − 4 + 7 +
  // 0 + 1 = 20. The check below allows zero samples to remain after trimming, but not fewer.
  g.tfull = (g.t - 1) * o.stride - 2 * o.padding + o.dilation * (g.k - 1) + o.output_padding + 1;
  if (g.t < 1 || g.k < 1 || g.tfull - o.trim_left - o.trim_right < 0)
    return fail("conv_transpose1d: {} input samples give no output", g.t);
  return g;
}

}  // namespace

namespace cpu {
// Turns the scatter of a transposed convolution into gathers: outputs whose index has the same
// remainder modulo stride use the same taps, so each such phase is an ordinary convolution for
// sgemm.
Result<Tensor> conv_transpose1d(const Tensor& x, const Tensor& w, const Tensor& bias, const ConvTranspose1dOptions& o) {
  VELKOR_TRY(g, convt_geometry(x, w, bias, o));
  blas_single_thread();
  std::vector<float> wf = widen_all(w);
  std::vector<float> bf = bias.defined() ? widen_all(bias) : std::vector<float>();
  const int64_t s = o.stride;
  // Output sample q = ph + s·j of phase ph receives tap kk exactly when
  // (ph + padding − kk·dilation) is a multiple of s, from input j + c(kk).
  struct Phase {
    std::vector<int64_t> taps, shift;
    std::vector<float> a;  // per group [cout_g, cin_g · taps]
  };
  std::vector<Phase> phases(static_cast<size_t>(s));
  for (int64_t ph = 0; ph < s; ++ph) {
    Phase& P = phases[size_t(ph)];
    for (int64_t kk = 0; kk < g.k; ++kk) {
      // For stride 2, padding 1, k = 4 and dilation 1, phase 0 takes taps 1 and 3 with shifts 0
      // and −1, and phase 1 takes taps 0 and 2 with shifts 1 and 0. Accepted values of num are
      // exact multiples of s, so the division for the shift never rounds.
      int64_t num = ph + o.padding - kk * o.dilation;
      if (((num % s) + s) % s == 0) {
        P.taps.push_back(kk);
        P.shift.push_back(num >= 0 ? num / s : -((-num) / s));
      }
    }
    int64_t nt = int64_t(P.taps.size());
    // Weights arrive as [cin, cout_g, k]; swapping the channel axes here gives sgemm its [cout_g,
    // inputs] matrix once, outside the tasks.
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
  // Rounded up: tfull = 21 at stride 4 gives 6, though only phase 0 has a sixth sample. The q <
  // tfull test below drops the surplus.
  const int64_t jn = (g.tfull + s - 1) / s;  // samples per phase (at most)
  // Only guides the block size; the buffers are sized from each phase's own tap count.
  const int64_t max_taps = (g.k + s - 1) / s;
  const int64_t jb = std::clamp<int64_t>((int64_t(1) << 18) / std::max<int64_t>(1, g.cin_g * max_taps) / 16 * 16, 64, 4096);
  const int64_t nblocks = (jn + jb - 1) / jb;
  worker_pool().run(size_t(g.b * o.groups * nblocks), [&](size_t task) {
    int64_t blk = int64_t(task) % nblocks;
    int64_t bg = int64_t(task) / nblocks;
    int64_t bi = bg / o.groups, gi = bg % o.groups;
    int64_t j0 = blk * jb, n = std::min(jb, jn - j0);
    const float* xg = xp + (bi * g.cin + gi * g.cin_g) * g.t;
    float* yg = y + (bi * g.cout + gi * g.cout_g) * g.tfull;
    thread_local std::vector<float> col, z;
    z.resize(size_t(g.cout_g * n));
    for (int64_t ph = 0; ph < s; ++ph) {
      const Phase& P = phases[size_t(ph)];
      int64_t nt = int64_t(P.taps.size());
      int64_t kdim = g.cin_g * nt;
      // A phase can have no tap, as phases 1 and 2 do for stride 3 with k = 1 and no padding. Its
      // samples still need writing, with the bias alone.
      if (nt == 0) {
        std::fill(z.begin(), z.end(), 0.0f);
      } else {
        col.resize(size_t(kdim * n));
        for (int64_t c = 0; c < g.cin_g; ++c)
          for (int64_t ti = 0; ti < nt; ++ti) {
            float* row = col.data() + (c * nt + ti) * n;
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
          // Puts the phase's samples back stride apart. An output index belongs to exactly one
          // phase and one block, so plain assignment is enough and tasks do not overlap.
          int64_t q = ph + s * (j0 + j);
          if (q < g.tfull) yg[co * g.tfull + q] = z[size_t(co * n + j)] + bv;
        }
      }
    }
  });
  if (o.trim_left == 0 && o.trim_right == 0) return full;
  // The end is exclusive, so tfull = 20 with trim_right 3 keeps samples up to 16.
  return cpu::slice(full, 2, o.trim_left, g.tfull - o.trim_right);
}
}  // namespace cpu

namespace cpu {
// Scatters each input sample over its taps, the opposite direction to the blocked version. The
// bias is added in a separate pass, because one sample of acc may receive many contributions.
Result<Tensor> conv_transpose1d_reference(const Tensor& x, const Tensor& w, const Tensor& bias,
                                          const ConvTranspose1dOptions& o) {
  VELKOR_TRY(g, convt_geometry(x, w, bias, o));
  std::vector<float> wf = widen_all(w);
  std::vector<float> bf = bias.defined() ? widen_all(bias) : std::vector<float>();
  std::vector<float> acc(static_cast<size_t>(g.b * g.cout * g.tfull), 0.0f);
  const float* xp = x.data<float>();
  for (int64_t bi = 0; bi < g.b; ++bi)
    for (int64_t ci = 0; ci < g.cin; ++ci) {
      int64_t gi = ci / g.cin_g;
      for (int64_t co = 0; co < g.cout_g; ++co)
        for (int64_t t = 0; t < g.t; ++t)
          for (int64_t kk = 0; kk < g.k; ++kk) {
            int64_t q = t * o.stride - o.padding + kk * o.dilation;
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
// Views v as [outer, rows, inner] around the chosen axis: shape [4, 3, 7] with axis 1 gives 4, 3
// and 7. The squares of one entry are spread over all outer blocks, so the norms must be complete
// before the scaling pass starts. A negative axis counts from the end, and gain is matched by
// element count, not by shape.
Result<Tensor> weight_norm(const Tensor& v, const Tensor& gain, int axis_in) {
  if (!v.defined() || !is_float(v.dtype()) || v.rank() < 1) return fail("weight_norm: v must be a float tensor");
  int axis = axis_in < 0 ? axis_in + v.rank() : axis_in;
  if (axis < 0 || axis >= v.rank()) return fail("weight_norm: axis {} out of range", axis_in);
  int64_t rows = v.dim(axis);
  if (!gain.defined() || !is_float(gain.dtype()) || gain.numel() != rows)
    return fail("weight_norm: g {} does not match {} entries along axis {}", gain.shape().to_string(), rows, axis);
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

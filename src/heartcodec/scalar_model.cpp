/*
 * Builds a convolutional decoder, fills it from stored weights and runs it to turn latent frames
 * into one channel of audio. Loading goes in a fixed order: zero-valued construction sets the
 * sizes, a record walk fills the tensors, the fold turns each g and v pair into one weight, and
 * the prepare step derives phase weights from the folded weights and biases. The forward pass
 * picks the phase form of an upsampling layer whenever it is defined, so a changed weight or bias
 * has no effect there until prepare runs again. Layers left unprepared compute the same result
 * directly, by transposed convolution or by repeating steps.
 */
#include "heartcodec/scalar_model.h"

#include <algorithm>

#include <fmt/format.h>

#include "tensor/conv.h"
#include "tensor/elementwise.h"
#include "tensor/reduce.h"
#include "tensor/shape_ops.h"
#include "weights/tensor_convert.h"

namespace velkor::heartcodec {

using tensor::DType;
using tensor::Tensor;

namespace {

Result<Tensor> zeros(std::initializer_list<int64_t> dims) { return Tensor::zeros(DType::F32, tensor::Shape(dims)); }

// g · v / (‖v‖ + 1e-12), the norm over dimensions 1 and 2 of v, one per entry of
// dimension 0; g [d0, 1, 1] (or anything that broadcasts so).
Result<Tensor> fold_weight_norm(const Tensor& g, const Tensor& v) {
  if (v.rank() != 3) return fail("weight-normalised v must have 3 dimensions, got {}", v.shape().to_string());
  const int64_t d0 = v.dim(0);
  // Dimensions 1 and 2 are flattened so that one sum over the last axis gives the squared norm of
  // each entry of dimension 0. A row (3, 4) with g = 10 has norm 5 and becomes (6, 8).
  VELKOR_TRY(flat, v.reshape({d0, v.dim(1) * v.dim(2)}));
  VELKOR_TRY(sq, tensor::unary(tensor::UnaryOp::Square, flat));
  VELKOR_TRY(ss, tensor::sum_last(sq));
  VELKOR_TRY(norm, tensor::unary(tensor::UnaryOp::Sqrt, ss));
  // Keeps an all-zero row of v at zero; dividing by a bare norm of 0 would give NaN.
  VELKOR_TRY(den, tensor::add_scalar(norm, 1e-12));
  VELKOR_TRY(den3, den.reshape({d0, 1, 1}));
  VELKOR_TRY(gv, tensor::mul(g, v));
  return tensor::div(gv, den3);
}

}  // namespace

Status ScalarModelConfig::validate() const {
  if (channels.size() != 6 || strides.size() != 5) return fail("scalar model needs 6 channel counts and 5 strides");
  for (int64_t c : channels)
    if (c <= 0) return fail("scalar model channel counts must be positive");
  for (int64_t s : strides)
    if (s <= 0) return fail("scalar model strides must be positive");
  if (latent_channels <= 0 || upsample_factor <= 0) return fail("scalar model sizes must be positive");
  return ok();
}

// ---- weight-norm convolutions -------------------------------------------------

namespace {

// Folds g · v / |v| into `weight` once; the pair is dropped.
template <typename Conv>
Status fold_weight_norm_of(Conv& c) {
  // An undefined v means that the layer is already folded or was built by fresh, so its weight
  // stands as it is. This makes a repeated fold harmless.
  if (!c.weight_v.defined()) return ok();
  VELKOR_TRY(w, fold_weight_norm(c.weight_g, c.weight_v));
  c.weight = std::move(w);
  c.weight_g = Tensor();
  c.weight_v = Tensor();
  return ok();
}

// Takes a stored pair and bias (zeros of the output width when there is none) and folds them.
template <typename Conv>
Status take_weight_norm(Conv& c, Tensor g, Tensor v, Tensor bias) {
  // Reads c.out, so the caller must set the sizes before calling.
  if (!bias.defined()) {
    VELKOR_TRY(b, zeros({c.out}));
    bias = std::move(b);
  }
  c.bias = std::move(bias);
  c.weight_g = std::move(g);
  c.weight_v = std::move(v);
  return c.fold();
}

}  // namespace

// ---- WNConv1d ---------------------------------------------------------------

Result<WNConv1d> WNConv1d::fresh(int64_t in, int64_t out, int64_t kernel, int64_t padding, int64_t dilation,
                                 bool causal) {
  // No g or v is set here, so fold leaves the zero weight alone until a load supplies the pair.
  WNConv1d c;
  c.in = in, c.out = out, c.kernel = kernel, c.padding = padding, c.dilation = dilation, c.causal = causal;
  VELKOR_TRY(b, zeros({out}));
  VELKOR_TRY(w, zeros({out, in, kernel}));  // 1 · 0 / (0 + 1e-12)
  c.bias = std::move(b);
  c.weight = std::move(w);
  return c;
}

Result<WNConv1d> WNConv1d::from_tensors(Tensor g, Tensor v, Tensor bias, int64_t kernel, int64_t dilation,
                                        bool causal) {
  if (v.rank() != 3) return fail("weight_v must have 3 dimensions");
  WNConv1d c;
  // The sizes come from v itself and are read before v is moved away below.
  c.out = v.dim(0), c.in = v.dim(1), c.kernel = v.dim(2);
  // Kernel 7 with dilation 3 gives padding 9, the same 3 · d that the residual units pass to
  // fresh.
  c.dilation = dilation, c.padding = dilation * (kernel / 2), c.causal = causal;
  VELKOR_CHECK(take_weight_norm(c, std::move(g), std::move(v), std::move(bias)));
  return c;
}

Status WNConv1d::fold() {
  return fold_weight_norm_of(*this);
}

Result<Tensor> WNConv1d::forward(const Tensor& x) const {
  tensor::Conv1dOptions o;
  o.stride = stride, o.dilation = dilation, o.groups = groups;
  o.causal = causal;
  // A causal layer gets its context from the causal option alone; adding the symmetric padding
  // would lengthen the output and break the residual sums, which need equal lengths.
  o.padding = causal ? 0 : padding;
  return tensor::conv1d(x, weight, bias, o);
}

// ---- WNConvTranspose1d -------------------------------------------------------

Result<WNConvTranspose1d> WNConvTranspose1d::fresh(int64_t in, int64_t out, int64_t kernel, int64_t stride,
                                                   int64_t padding) {
  WNConvTranspose1d c;
  c.in = in, c.out = out, c.kernel = kernel, c.stride = stride, c.padding = padding;
  VELKOR_TRY(b, zeros({out}));
  // Input channels come first, the reverse of WNConv1d, so dimension 0, over which the norm is
  // taken, is the input channel.
  VELKOR_TRY(w, zeros({in, out, kernel}));
  c.bias = std::move(b);
  c.weight = std::move(w);
  return c;
}

Result<WNConvTranspose1d> WNConvTranspose1d::from_tensors(Tensor g, Tensor v, Tensor bias, int64_t kernel,
                                                          int64_t stride, bool causal) {
  if (v.rank() != 3) return fail("weight_v must have 3 dimensions");
  WNConvTranspose1d c;
  c.in = v.dim(0), c.out = v.dim(1), c.kernel = v.dim(2);
  c.stride = stride, c.padding = kernel / 2, c.causal = causal;
  VELKOR_CHECK(take_weight_norm(c, std::move(g), std::move(v), std::move(bias)));
  return c;
}

Status WNConvTranspose1d::fold() {
  return fold_weight_norm_of(*this);
}

Status WNConvTranspose1d::prepare() {
  // Cleared before the shape test, so a layer that does not qualify, or a step that fails below,
  // cannot leave forward using phases of an older weight.
  phase_weight = Tensor();
  phase_bias = Tensor();
  // Only with kernel 2 · stride does each output sample read exactly two input steps, t and t − 1.
  // The other conditions rule out gaps, groups and extra output samples, which the two-tap form
  // does not express.
  if (!causal || kernel != 2 * stride || dilation != 1 || groups != 1 || padding_out != 0) return ok();
  // weight [in, out, 2s] as [in, out, h, r] (tap h · s + r): h = 0 meets x[t], h = 1 x[t − 1].
  VELKOR_TRY(split, weight.reshape({in, out, 2, stride}));
  const int perm[] = {1, 3, 0, 2};
  VELKOR_TRY(by_phase, tensor::permute(split, perm));  // [out, r, in, h]
  // A causal convolution applies its first tap to the oldest step, while h = 0 belongs to the
  // newest, so the two taps swap places.
  VELKOR_TRY(order, tensor::Tensor::from_i64({2}, std::vector<int64_t>{1, 0}, weight.device()));
  VELKOR_TRY(causal_taps, tensor::index_select(by_phase, 3, order));  // tap 0 meets x[t − 1]
  // Merging out and r in this order puts phase r of channel o at row o · stride + r, the layout
  // interleave_phases undoes.
  VELKOR_TRY(w, causal_taps.reshape({out * stride, in, 2}));
  // Each channel's bias is repeated next to itself, so all stride phases of that channel add the
  // same value.
  VELKOR_TRY(b, tensor::repeat_interleave(bias, 0, stride));
  phase_weight = std::move(w);
  phase_bias = std::move(b);
  return ok();
}

namespace {

// [B, C · f, L] phase channels -> [B, C, L · f]: sample t · f + r of channel o is
// phase channel o · f + r at t.
Result<Tensor> interleave_phases(const Tensor& y, int64_t channels, int64_t f) {
  const int64_t b = y.dim(0), l = y.dim(2);
  VELKOR_TRY(split, y.reshape({b, channels, f, l}));
  // The phase must be the fastest-running axis before the reshape; without the transpose, all
  // samples of phase 0 would come first, then all of phase 1.
  VELKOR_TRY(t, tensor::transpose(split, 2, 3));
  return t.reshape({b, channels, l * f});
}

}  // namespace

Result<Tensor> WNConvTranspose1d::forward(const Tensor& x) const {
  // The output has stride · L samples, like the trimmed transposed convolution below, so callers
  // and output_length need not know which path ran.
  if (phase_weight.defined()) {
    tensor::Conv1dOptions o;
    o.causal = true;
    VELKOR_TRY(y, tensor::conv1d(x, phase_weight, phase_bias, o));
    return interleave_phases(y, out, stride);
  }
  tensor::ConvTranspose1dOptions o;
  o.stride = stride, o.output_padding = padding_out, o.dilation = dilation, o.groups = groups;
  if (causal) {
    // The untrimmed length. For 10 steps, stride 5 and kernel 10 it is 45 + 9 + 0 + 1 = 55;
    // trimming 5 leaves 50, or 5 · 10.
    const int64_t full = (x.dim(2) - 1) * stride + dilation * (kernel - 1) + padding_out + 1;
    // The clamps keep the trim from exceeding the samples there are, and from going negative when
    // the computed length does.
    o.trim_right = std::min(stride, std::max<int64_t>(full, 0));
  } else {
    o.padding = padding;
  }
  return tensor::conv_transpose1d(x, weight, bias, o);
}

// ---- PlainConv1d, PReLU -------------------------------------------------------

Result<PlainConv1d> PlainConv1d::fresh(int64_t channels) {
  PlainConv1d c;
  c.channels = channels;
  VELKOR_TRY(w, zeros({channels, channels, c.kernel}));
  VELKOR_TRY(b, zeros({channels}));
  c.weight = std::move(w);
  c.bias = std::move(b);
  return c;
}

Result<PlainConv1d> PlainConv1d::from_tensors(Tensor weight, Tensor bias) {
  if (weight.rank() != 3) return fail("plain conv weight must have 3 dimensions");
  PlainConv1d c;
  // Channels and kernel follow the stored weight, while padding keeps its default; forward ignores
  // it because the layer stays causal.
  c.channels = weight.dim(0);
  c.kernel = weight.dim(2);
  if (!bias.defined()) {
    VELKOR_TRY(b, zeros({weight.dim(0)}));
    bias = std::move(b);
  }
  // Moved only now, since the default bias above is sized from it.
  c.weight = std::move(weight);
  c.bias = std::move(bias);
  return c;
}

Result<Tensor> PlainConv1d::forward(const Tensor& x) const {
  tensor::Conv1dOptions o;
  o.causal = causal;
  o.padding = causal ? 0 : padding;
  return tensor::conv1d(x, weight, bias, o);
}

Result<PReLU> PReLU::fresh() {
  VELKOR_TRY(w, Tensor::full(DType::F32, tensor::Shape{1}, 0.25));
  return PReLU{std::move(w)};
}

Result<Tensor> PReLU::forward(const Tensor& x) const { return tensor::prelu(x, weight, 1); }

// ---- units, blocks, post-processor --------------------------------------------

Result<Tensor> ResidualUnit::forward(Tensor x) const {
  // Both convolutions keep the length and the channel count, which the final sum with x relies on.
  // Each intermediate is released once its successor exists, so a long window does not hold them
  // all at once; x must survive to the end.
  VELKOR_TRY(a, conv1.forward(x));
  VELKOR_TRY(b, activation1.forward(a));
  a = Tensor();
  VELKOR_TRY(c, conv2.forward(b));
  b = Tensor();
  VELKOR_TRY(d, activation2.forward(c));
  c = Tensor();
  return tensor::add(x, d);
}

Result<ResDecoderBlock> ResDecoderBlock::fresh(int64_t in, int64_t out, int64_t stride) {
  ResDecoderBlock b;
  // This kernel is what lets prepare replace the transposed convolution with the two-tap phase
  // form.
  const int64_t kernel = 2 * stride;
  VELKOR_TRY(up, WNConvTranspose1d::fresh(in, out, kernel, stride, kernel / 2));
  b.up_conv = std::move(up);
  for (int64_t d : kUnitDilations) {
    ResidualUnit u;
    // Each kernel-7 convolution reaches 6 · d steps back, so the five units together see 6 · (1 +
    // 3 + 5 + 7 + 9) = 150 earlier steps; the kernel-1 convolutions add none.
    VELKOR_TRY(c1, WNConv1d::fresh(out, out, 7, 3 * d, d, true));
    VELKOR_TRY(c2, WNConv1d::fresh(out, out, 1, 0, 1, true));
    VELKOR_TRY(a1, PReLU::fresh());
    VELKOR_TRY(a2, PReLU::fresh());
    u.conv1 = std::move(c1), u.conv2 = std::move(c2), u.activation1 = std::move(a1), u.activation2 = std::move(a2);
    b.convs.push_back(std::move(u));
  }
  return b;
}

Result<Tensor> ResDecoderBlock::forward(const Tensor& x) const {
  VELKOR_TRY(y, up_conv.forward(x));
  for (const ResidualUnit& u : convs) {
    // Ownership of y passes to the unit, so this loop keeps no second reference to the unit's
    // input while it runs.
    VELKOR_TRY(next, u.forward(std::move(y)));
    y = std::move(next);
  }
  return y;
}

Result<PostProcessor> PostProcessor::fresh(int64_t channels, int64_t upsample_factor) {
  PostProcessor p;
  VELKOR_TRY(c, PlainConv1d::fresh(channels));
  VELKOR_TRY(a, PReLU::fresh());
  p.conv = std::move(c), p.activation = std::move(a), p.upsample_factor = upsample_factor;
  return p;
}

Status PostProcessor::prepare() {
  // Old phases go first, for the same reason as in the transposed layer: an early return must
  // leave forward on the direct path.
  phase_weight = Tensor();
  phase_bias = Tensor();
  const int64_t f = upsample_factor, k = conv.kernel;
  // With a factor below 2 nothing is repeated and the plain convolution already does the whole
  // job.
  if (f < 2 || !conv.causal || !conv.weight.defined() || conv.weight.rank() != 3) return ok();
  // Output step f · t + j reads repeated steps f · t + j − (k − 1) ... f · t + j,
  // that is original steps t + floor((j − (k − 1) + i) / f) for tap i.
  auto floor_div = [](int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
  // Rounding must go down, not toward zero as C++ division does. For k = 7 and f = 2 this is −6 /
  // 2 = −3, giving 4 taps; a numerator of −5 must also give −3, not −2.
  const int64_t first = floor_div(-(k - 1), f);  // the earliest original step, relative to t
  const int64_t taps = 1 - first;
  std::vector<Tensor> phases;
  for (int64_t j = 0; j < f; ++j) {
    std::vector<Tensor> by_tap(static_cast<size_t>(taps));
    for (int64_t i = 0; i < k; ++i) {
      // Maps tap i of phase j to its original step, counted from the earliest. For k = 7 and f =
      // 2, phase 0 maps its taps to 0 0 1 1 2 2 3 and phase 1 to 0 1 1 2 2 3 3. The largest index
      // is taps − 1, since j < f.
      const int64_t m = floor_div(j - (k - 1) + i, f) - first;
      VELKOR_TRY(w, tensor::slice(conv.weight, 2, i, i + 1));
      Tensor& acc = by_tap[static_cast<size_t>(m)];
      if (!acc.defined()) {
        acc = std::move(w);
      } else {
        // Taps that land on the same slot multiply the same input value, so their weights can be
        // added once here.
        VELKOR_TRY(sum, tensor::add(acc, w));
        acc = std::move(sum);
      }
    }
    // A phase may leave a slot unread: with k = 2 and f = 2, phase 1 reads only the current step.
    // Zeros fill the slot so that all phases have the same number of taps and can be joined.
    for (Tensor& t : by_tap)
      if (!t.defined()) {
        VELKOR_TRY(z, Tensor::zeros(tensor::DType::F32, {conv.weight.dim(0), conv.weight.dim(1), 1}, conv.weight.device()));
        t = std::move(z);
      }
    VELKOR_TRY(phase, tensor::concat(by_tap, 2));  // [out, in, taps]
    VELKOR_TRY(one, tensor::unsqueeze(phase, 1));
    phases.push_back(std::move(one));
  }
  // Joining on the new axis 1 places the phase right after the output channel, so the reshape
  // yields row o · f + j, as interleave_phases expects.
  VELKOR_TRY(stacked, tensor::concat(phases, 1));  // [out, f, in, taps]
  VELKOR_TRY(w, stacked.reshape({conv.weight.dim(0) * f, conv.weight.dim(1), taps}));
  VELKOR_TRY(b, tensor::repeat_interleave(conv.bias, 0, f));
  phase_weight = std::move(w);
  phase_bias = std::move(b);
  return ok();
}

Result<Tensor> PostProcessor::forward(const Tensor& x) const {
  if (phase_weight.defined()) {
    tensor::Conv1dOptions o;
    o.causal = true;
    VELKOR_TRY(y, tensor::conv1d(x, phase_weight, phase_bias, o));
    VELKOR_TRY(c, interleave_phases(y, conv.weight.dim(0), upsample_factor));
    y = Tensor();
    return activation.forward(c);
  }
  Tensor y = x;
  // The direct path, used when no phase form was built; it convolves over f times as many steps as
  // the path above.
  if (upsample_factor >= 2) {
    VELKOR_TRY(up, tensor::repeat_interleave(x, 2, upsample_factor));
    y = std::move(up);
  }
  VELKOR_TRY(c, conv.forward(y));
  y = Tensor();
  return activation.forward(c);
}

// ---- the model -------------------------------------------------------------------

Result<ScalarModel> ScalarModel::fresh(const ScalarModelConfig& cfg) {
  // Must come first: the code below indexes six channel counts and five strides without further
  // checks.
  VELKOR_CHECK(cfg.validate());
  ScalarModel m;
  // The one non-causal layer: kernel 5 with padding 2 keeps the length but lets each frame see two
  // frames ahead.
  VELKOR_TRY(d0, WNConv1d::fresh(cfg.latent_channels, cfg.channels[0], 5, 2, 1, false));
  m.decoder_0 = std::move(d0);
  for (size_t i = 0; i < 5; ++i) {
    VELKOR_TRY(b, ResDecoderBlock::fresh(cfg.channels[i], cfg.channels[i + 1], cfg.strides[i]));
    m.blocks.push_back(std::move(b));
  }
  VELKOR_TRY(post, PostProcessor::fresh(cfg.channels[5], cfg.upsample_factor));
  m.decoder_6 = std::move(post);
  VELKOR_TRY(d7, WNConv1d::fresh(cfg.channels[5], 1, 7, 3, 1, true));
  m.decoder_7 = std::move(d7);
  // Builds phases from the zero weights, so a caller that later loads and folds real weights has
  // to prepare again.
  VELKOR_CHECK(m.prepare());
  return m;
}

Status ScalarModel::prepare() {
  for (ResDecoderBlock& b : blocks) VELKOR_CHECK(b.up_conv.prepare());
  return decoder_6.prepare();
}

Status ScalarModel::fold() {
  // decoder_6 is absent because its convolution stores a plain weight with nothing to fold.
  VELKOR_CHECK(decoder_0.fold());
  for (ResDecoderBlock& b : blocks) {
    VELKOR_CHECK(b.up_conv.fold());
    for (ResidualUnit& u : b.convs) {
      VELKOR_CHECK(u.conv1.fold());
      VELKOR_CHECK(u.conv2.fold());
    }
  }
  return decoder_7.fold();
}

namespace {

Status move_to(Tensor& t, const tensor::Device& device) {
  // Phase tensors are undefined on layers that do not use them, so they are skipped here.
  if (!t.defined()) return ok();
  VELKOR_TRY(moved, t.to(device));
  t = std::move(moved);
  return ok();
}

}  // namespace

Status ScalarModel::to_device(const tensor::Device& device) {
  // weight_g and weight_v are not in this list, so the model should be folded before it is moved.
  // Phase tensors travel along, which spares a second prepare.
  std::vector<Tensor*> all = {&decoder_0.weight,           &decoder_0.bias,        &decoder_6.conv.weight,
                              &decoder_6.conv.bias,        &decoder_6.phase_weight, &decoder_6.phase_bias,
                              &decoder_6.activation.weight, &decoder_7.weight,      &decoder_7.bias};
  for (ResDecoderBlock& b : blocks) {
    all.push_back(&b.up_conv.weight);
    all.push_back(&b.up_conv.bias);
    all.push_back(&b.up_conv.phase_weight);
    all.push_back(&b.up_conv.phase_bias);
    for (ResidualUnit& u : b.convs)
      for (Tensor* t : {&u.conv1.weight, &u.conv1.bias, &u.conv2.weight, &u.conv2.bias, &u.activation1.weight,
                        &u.activation2.weight})
        all.push_back(t);
  }
  for (Tensor* t : all) VELKOR_CHECK(move_to(*t, device));
  return ok();
}

namespace {

int64_t conv_length(int64_t l, const WNConv1d& c) {
  // Causal padding equals span − 1, so a stride-1 causal layer returns l unchanged. An input that
  // stays shorter than the span even after padding gives 0.
  const int64_t pads = c.causal ? (c.kernel - 1) * c.dilation : 2 * c.padding;
  const int64_t span = c.dilation * (c.kernel - 1) + 1;
  return l + pads < span ? 0 : (l + pads - span) / c.stride + 1;
}

int64_t transposed_length(int64_t l, const WNConvTranspose1d& c) {
  if (l <= 0) return 0;
  // Repeats the length arithmetic of WNConvTranspose1d::forward; the two must change together or
  // output_length will disagree with the audio produced.
  int64_t full = (l - 1) * c.stride + c.dilation * (c.kernel - 1) + c.padding_out + 1;
  if (c.causal) return full - std::min(c.stride, full);
  return full - 2 * c.padding;
}

}  // namespace

int64_t ScalarModel::output_length(int64_t frames) const {
  int64_t l = conv_length(frames, decoder_0);
  for (const ResDecoderBlock& b : blocks) {
    l = transposed_length(l, b.up_conv);
    for (const ResidualUnit& u : b.convs) l = conv_length(conv_length(l, u.conv1), u.conv2);
  }
  // With production strides, one frame has grown to 5, 20, 80, 320 and then 960 steps by here, and
  // the factor 2 makes it 1920.
  if (decoder_6.upsample_factor >= 2) l *= decoder_6.upsample_factor;
  // decoder_6's causal stride-1 convolution keeps the length.
  return conv_length(l, decoder_7);
}

Result<Tensor> ScalarModel::forward(const Tensor& x) const {
  const tensor::Device device = x.device();
  VELKOR_TRY(y, decoder_0.forward(x));
  device.synchronize();
  for (const ResDecoderBlock& b : blocks) {
    VELKOR_TRY(next, b.forward(y));
    y = std::move(next);
    device.synchronize();
  }
  VELKOR_TRY(post, decoder_6.forward(y));
  // Releases the post-processor's input before the last convolution allocates its output.
  y = Tensor();
  device.synchronize();
  return decoder_7.forward(post);
}

// ---- records -------------------------------------------------------------------------

namespace {

using weights::kF32Only;
using weights::RecordWalk;
using weights::tensor_sink;

std::vector<uint64_t> dims(std::initializer_list<int64_t> d) {
  std::vector<uint64_t> out;
  for (int64_t x : d) out.push_back(uint64_t(x));
  return out;
}

void visit(RecordWalk& w, WNConv1d& c) {
  // The expected shapes come from the sizes set at construction, and the sinks point into the
  // layer. The folded weight is not a record entry, so loaded values reach it only through fold.
  w.param("Struct:WNConv1d", "bias", {dims({c.out}), kF32Only}, tensor_sink(&c.bias));
  w.param("Struct:WNConv1d", "weight_g", {dims({c.out, 1, 1}), kF32Only}, tensor_sink(&c.weight_g));
  w.param("Struct:WNConv1d", "weight_v", {dims({c.out, c.in, c.kernel}), kF32Only}, tensor_sink(&c.weight_v));
}

void visit(RecordWalk& w, WNConvTranspose1d& c) {
  w.param("Struct:WNConvTranspose1d", "bias", {dims({c.out}), kF32Only}, tensor_sink(&c.bias));
  // One g per input channel, matching dimension 0 of this layer's weight_v.
  w.param("Struct:WNConvTranspose1d", "weight_g", {dims({c.in, 1, 1}), kF32Only}, tensor_sink(&c.weight_g));
  w.param("Struct:WNConvTranspose1d", "weight_v", {dims({c.in, c.out, c.kernel}), kF32Only},
          tensor_sink(&c.weight_v));
}

void visit(RecordWalk& w, PReLU& p) { w.param("Struct:PReLU", "weight", {dims({1}), kF32Only}, tensor_sink(&p.weight)); }

void visit(RecordWalk& w, PlainConv1d& c) {
  w.param("Struct:PlainConv1d", "weight", {dims({c.channels, c.channels, c.kernel}), kF32Only},
          tensor_sink(&c.weight));
  w.param("Struct:PlainConv1d", "bias", {dims({c.channels}), kF32Only}, tensor_sink(&c.bias));
}

void visit(RecordWalk& w, ResidualUnit& u) {
  w.field("Struct:ResidualUnit", "conv1", [&] { visit(w, u.conv1); });
  w.field("Struct:ResidualUnit", "conv2", [&] { visit(w, u.conv2); });
  w.field("Struct:ResidualUnit", "activation1", [&] { visit(w, u.activation1); });
  w.field("Struct:ResidualUnit", "activation2", [&] { visit(w, u.activation2); });
}

void visit(RecordWalk& w, ResDecoderBlock& b) {
  w.field("Struct:ResDecoderBlock", "up_conv", [&] { visit(w, b.up_conv); });
  // The list length comes from the model, so the units must already exist when the walk is made.
  w.list("Struct:ResDecoderBlock", "convs", b.convs.size(), [&](size_t i) { visit(w, b.convs[i]); });
}

void visit(RecordWalk& w, PostProcessor& p) {
  w.field("Struct:PostProcessor", "conv", [&] { visit(w, p.conv); });
  w.field("Struct:PostProcessor", "activation", [&] { visit(w, p.activation); });
}

}  // namespace

void visit_scalar_model(RecordWalk& w, ScalarModel& m) {
  w.field("Struct:ScalarModel", "decoder_0", [&] { visit(w, m.decoder_0); });
  // blocks[0] is decoder_1, so five blocks end at decoder_5, just before the fixed decoder_6.
  for (size_t i = 0; i < m.blocks.size(); ++i)
    w.field("Struct:ScalarModel", fmt::format("decoder_{}", i + 1), [&] { visit(w, m.blocks[i]); });
  w.field("Struct:ScalarModel", "decoder_6", [&] { visit(w, m.decoder_6); });
  w.field("Struct:ScalarModel", "decoder_7", [&] { visit(w, m.decoder_7); });
}

Result<ScalarModel> load_scalar_model_by_path(const weights::WeightStore& store, const ScalarModelConfig& config) {
  VELKOR_TRY(model, ScalarModel::fresh(config));
  // The walk fills g and v of every layer (a tensor the file lacks fails the
  // apply); the construction weights are replaced by the fold.
  weights::RecordWalk walk;
  // The walk holds pointers to the model's tensors, so the model must not be moved, nor its
  // vectors resized, until apply has finished.
  visit_scalar_model(walk, model);
  weights::ApplyOptions options;
  options.validate = true;
  options.allow_partial = false;
  VELKOR_CHECK(weights::apply(store, walk, options));
  // Fold has to precede prepare, which reads the folded weight. Without the second prepare, the
  // upsampling layers would still run on the zero phases that fresh built.
  VELKOR_CHECK(model.fold());
  VELKOR_CHECK(model.prepare());
  return model;
}

}  // namespace velkor::heartcodec

/*
 * Builds the Oobleck VAE decoder, fills it from a weight file and turns latents into audio
 * samples. The order is fixed: new_oobleck_decoder sets sizes, visit_oobleck_decoder binds file
 * entries to tensors, and prepare_oobleck_decoder computes the folded weights and exponentials
 * that the forward functions read. Decoding runs an input convolution, a chain of upsampling
 * blocks with three residual units each, and an output convolution. With a positive block size,
 * the last upsampling block and the output convolution are computed in overlapping windows, which
 * limits peak memory. Intermediate tensors are reset as soon as they are used, for the same
 * reason.
 */
#include "acestep/vae.h"

#include <algorithm>

#include "acestep/condition_layers.h"
#include "tensor/conv.h"
#include "tensor/elementwise.h"
#include "tensor/reduce.h"
#include "tensor/shape_ops.h"
#include "weights/tensor_convert.h"

namespace velkor::acestep {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;

namespace {

Snake1d new_snake(uint64_t channels) {
  Snake1d s;
  // Only the size is set; alpha and beta are filled by the weight file, and the exponentials by
  // prepare_snake.
  s.channels = int64_t(channels);
  return s;
}

WnConv1d new_conv(uint64_t in, uint64_t out, uint64_t kernel, uint64_t padding, uint64_t dilation, bool bias) {
  WnConv1d c;
  c.in_channels = int64_t(in);
  c.out_channels = int64_t(out);
  c.kernel = int64_t(kernel);
  c.padding = int64_t(padding);
  c.dilation = int64_t(dilation);
  c.has_bias = bias;
  return c;
}

WnConv1d new_conv_transpose(uint64_t in, uint64_t out, uint64_t stride) {
  WnConv1d c;
  c.in_channels = int64_t(in);
  c.out_channels = int64_t(out);
  // With kernel 2s and padding s/2 rounded up, T inputs give T * s outputs for an even stride and
  // one fewer for an odd one. Stride 4 turns 10 frames into 9 * 4 - 4 + 8 = 40 samples; stride 5
  // gives 9 * 5 - 6 + 10 = 49. vae_decode makes up the missing samples at the end.
  c.kernel = int64_t(2 * stride);
  c.stride = int64_t(stride);
  c.padding = int64_t(stride - stride / 2);
  c.transposed = true;
  return c;
}

OobleckResidualUnit new_residual_unit(uint64_t width, uint64_t dilation) {
  // Padding of 3 * dilation on both sides equals the 6 * dilation that a kernel of 7 consumes, so
  // the length is unchanged and the input can be added to the result.
  return OobleckResidualUnit{new_snake(width), new_conv(width, width, 7, 3 * dilation, dilation, true),
                             new_snake(width), new_conv(width, width, 1, 0, 1, true)};
}

void visit_snake(weights::RecordWalk& w, std::string_view name, Snake1d& s) {
  w.field("Snake1d", name, [&] {
    const uint64_t c = uint64_t(s.channels);
    w.param("Snake1d", "alpha", {{1, c, 1}, weights::kFloatTypes}, weights::tensor_sink(&s.alpha));
    w.param("Snake1d", "beta", {{1, c, 1}, weights::kFloatTypes}, weights::tensor_sink(&s.beta));
  });
}

void visit_conv(weights::RecordWalk& w, std::string_view name, WnConv1d& c) {
  const std::string_view record = c.transposed ? "WnConvTranspose1d" : "WnConv1d";
  w.field(record, name, [&] {
    // A transposed convolution stores its input channels first, a plain one its output channels.
    // Going from 128 to 64 channels at stride 4, weight_v is [128, 64, 8] and weight_g is [128, 1,
    // 1], so the norm is taken per input channel.
    const uint64_t first = uint64_t(c.transposed ? c.in_channels : c.out_channels);
    const uint64_t second = uint64_t(c.transposed ? c.out_channels : c.in_channels);
    w.param(record, "weight_g", {{first, 1, 1}, weights::kFloatTypes}, weights::tensor_sink(&c.weight_g));
    w.param(record, "weight_v", {{first, second, uint64_t(c.kernel)}, weights::kFloatTypes},
            weights::tensor_sink(&c.weight_v));
    if (c.has_bias)
      w.param(record, "bias", {{uint64_t(c.out_channels)}, weights::kFloatTypes}, weights::tensor_sink(&c.bias));
  });
}

void visit_unit(weights::RecordWalk& w, std::string_view name, OobleckResidualUnit& u) {
  w.field("OobleckResidualUnit", name, [&] {
    visit_snake(w, "snake1", u.snake1);
    visit_conv(w, "conv1", u.conv1);
    visit_snake(w, "snake2", u.snake2);
    visit_conv(w, "conv2", u.conv2);
  });
}

// g · v / (‖v‖ + 1e-12), ‖v‖ over dimensions 2 then 1 of each leading channel.
Result<Tensor> fold_weight_norm(const Tensor& g, const Tensor& v) {
  // With v = [3, 4] in one channel the norm is 5, so g = 10 gives the weights [6, 8].
  VELKOR_TRY(sq, tensor::unary(tensor::UnaryOp::Square, v));
  VELKOR_TRY(s2, tensor::sum_last(sq));
  // Frees the squared copy, which is as large as the weight itself.
  sq = Tensor();
  VELKOR_TRY(s1, tensor::sum_last(s2));
  VELKOR_TRY(norm, tensor::unary(tensor::UnaryOp::Sqrt, s1));
  // Keeps a channel whose values are all zero from dividing zero by zero.
  VELKOR_TRY(den, tensor::add_scalar(norm, 1e-12));
  VELKOR_TRY(den3, den.reshape(Shape{v.dim(0), 1, 1}));
  VELKOR_TRY(gv, tensor::mul(g, v));
  return tensor::div(gv, den3);
}

Status prepare_snake(Snake1d& s) {
  VELKOR_TRY(a, tensor::unary(tensor::UnaryOp::Exp, s.alpha));
  VELKOR_TRY(b, tensor::unary(tensor::UnaryOp::Exp, s.beta));
  // The file holds [1, channels, 1]; the forward functions pass one flat value per channel.
  VELKOR_TRY(a1, a.reshape(Shape{s.channels}));
  VELKOR_TRY(b1, b.reshape(Shape{s.channels}));
  s.exp_alpha = std::move(a1);
  s.exp_beta = std::move(b1);
  return ok();
}

Status prepare_conv(WnConv1d& c) {
  // Needs both factors, which are dropped below, so this runs once per loaded convolution. A
  // second call would have nothing left to fold.
  VELKOR_TRY(w, fold_weight_norm(c.weight_g, c.weight_v));
  c.weight = std::move(w);
  // The stored factors are not needed after folding.
  c.weight_g = Tensor();
  c.weight_v = Tensor();
  return ok();
}

Status prepare_unit(OobleckResidualUnit& u) {
  VELKOR_CHECK(prepare_snake(u.snake1));
  VELKOR_CHECK(prepare_conv(u.conv1));
  VELKOR_CHECK(prepare_snake(u.snake2));
  return prepare_conv(u.conv2);
}

}  // namespace

Result<OobleckDecoder> new_oobleck_decoder(const OobleckVaeConfig& config) {
  const size_t n = config.downsampling_ratios.size();
  if (config.channel_multiples.size() < n)
    return fail("VAE config lists {} downsampling ratios but only {} channel multiples", n,
                config.channel_multiples.size());
  if (config.decoder_channels == 0 || config.decoder_input_channels == 0 || config.audio_channels == 0)
    return fail("VAE config has a channel count of 0");
  std::vector<uint64_t> m(n + 1);
  // An extra multiple of 1 in front gives the last block its output width, the bare
  // decoder_channels that the final snake and convolution expect. Multiples beyond the number of
  // ratios are ignored.
  m[0] = 1;
  for (size_t j = 1; j <= n; ++j) m[j] = config.channel_multiples[j - 1];
  const uint64_t ch = config.decoder_channels;
  uint64_t hop = 1;
  for (uint64_t r : config.downsampling_ratios) {
    if (r == 0) return fail("VAE config has a downsampling ratio of 0");
    // Dividing before multiplying keeps hop within 32 bits. Ratios {2, 4, 8} give a hop of 64
    // samples per latent frame.
    if (hop > UINT32_MAX / r) return fail("VAE hop length overflows");
    hop *= r;
  }
  // Bounds every layer width ch * x by 2^20. Because m[0] is 1, this also rejects a
  // decoder_channels value above that limit; the zero check earlier makes the division valid.
  for (uint64_t x : m)
    if (x == 0 || x > (uint64_t(1) << 20) / ch) return fail("VAE channel multiple {} is out of range", x);

  OobleckDecoder d;
  d.hop_length = hop;
  d.decoder_input_channels = config.decoder_input_channels;
  d.audio_channels = config.audio_channels;
  d.conv1 = new_conv(config.decoder_input_channels, ch * m[n], 7, 3, 1, true);
  for (size_t i = 0; i < n; ++i) {
    // The lists describe the downsampling direction, so they are read backwards. With 128
    // channels, multiples {1, 2, 4} and ratios {2, 4, 8}, the blocks go 512 to 256 at stride 8,
    // 256 to 128 at stride 4, then 128 to 128 at stride 2.
    const uint64_t a = ch * m[n - i], b = ch * m[n - i - 1], s = config.downsampling_ratios[n - i - 1];
    OobleckDecoderBlock blk;
    blk.snake1 = new_snake(a);
    blk.conv_t1 = new_conv_transpose(a, b, s);
    blk.res_unit1 = new_residual_unit(b, 1);
    blk.res_unit2 = new_residual_unit(b, 3);
    blk.res_unit3 = new_residual_unit(b, 9);
    d.block.push_back(std::move(blk));
  }
  d.snake1 = new_snake(ch);
  d.conv2 = new_conv(ch, config.audio_channels, 7, 3, 1, false);
  return d;
}

// The names given here form the tensor paths looked up in the weight file, so renaming one breaks
// loading.
void visit_oobleck_decoder(weights::RecordWalk& w, OobleckDecoder& d) {
  visit_conv(w, "conv1", d.conv1);
  w.list("Vec", "block", d.block.size(), [&](size_t i) {
    OobleckDecoderBlock& b = d.block[i];
    visit_snake(w, "snake1", b.snake1);
    visit_conv(w, "conv_t1", b.conv_t1);
    visit_unit(w, "res_unit1", b.res_unit1);
    visit_unit(w, "res_unit2", b.res_unit2);
    visit_unit(w, "res_unit3", b.res_unit3);
  });
  visit_snake(w, "snake1", d.snake1);
  visit_conv(w, "conv2", d.conv2);
}

// Must run after the weights are applied and before any forward call, because those read only the
// results computed here.
Status prepare_oobleck_decoder(OobleckDecoder& d) {
  VELKOR_CHECK(prepare_conv(d.conv1));
  for (OobleckDecoderBlock& b : d.block) {
    VELKOR_CHECK(prepare_snake(b.snake1));
    VELKOR_CHECK(prepare_conv(b.conv_t1));
    VELKOR_CHECK(prepare_unit(b.res_unit1));
    VELKOR_CHECK(prepare_unit(b.res_unit2));
    VELKOR_CHECK(prepare_unit(b.res_unit3));
  }
  VELKOR_CHECK(prepare_snake(d.snake1));
  return prepare_conv(d.conv2);
}

Result<OobleckDecoder> load_oobleck_decoder(const OobleckVaeConfig& config, const std::string& path) {
  auto wrap = [&](const Error& e) { return fail("failed to load VAE decoder from {}: {}", path, e.message()); };
  auto decoder = new_oobleck_decoder(config);
  if (!decoder) return wrap(decoder.error());
  weights::RecordWalk walk;
  // The walk keeps pointers to the decoder's tensors, so the decoder must not be moved, nor its
  // block list resized, until the file has been applied.
  visit_oobleck_decoder(walk, *decoder);
  auto applied = apply_weight_file(path, walk);
  if (!applied) return wrap(applied.error());
  auto prepared = prepare_oobleck_decoder(*decoder);
  if (!prepared) return wrap(prepared.error());
  return decoder;
}

Result<Tensor> snake_forward(const Snake1d& snake, const Tensor& x) {
  // Axis 1 holds the channels of [batch, channels, samples].
  return tensor::snake(x, snake.exp_alpha, snake.exp_beta, 1);
}

Result<Tensor> wn_conv1d_forward(const WnConv1d& conv, const Tensor& x) {
  const Tensor bias = conv.has_bias ? conv.bias : Tensor();
  // The transposed branch uses stride but not dilation, the plain one dilation but not stride.
  if (conv.transposed) {
    tensor::ConvTranspose1dOptions o;
    o.stride = conv.stride;
    o.padding = conv.padding;
    return tensor::conv_transpose1d(x, conv.weight, bias, o);
  }
  tensor::Conv1dOptions o;
  o.padding = conv.padding;
  o.dilation = conv.dilation;
  return tensor::conv1d(x, conv.weight, bias, o);
}

Result<Tensor> oobleck_residual_unit_forward(const OobleckResidualUnit& unit, const Tensor& x) {
  VELKOR_TRY(a, snake_forward(unit.snake1, x));
  VELKOR_TRY(b, wn_conv1d_forward(unit.conv1, a));
  // Each intermediate is dropped once the next one exists, so at most two are held besides x.
  a = Tensor();
  VELKOR_TRY(c, snake_forward(unit.snake2, b));
  b = Tensor();
  VELKOR_TRY(y, wn_conv1d_forward(unit.conv2, c));
  c = Tensor();
  // The sum lands in the unit's own output buffer; x may be shared with the caller.
  VELKOR_CHECK(tensor::add_into(y, x));
  return y;
}

namespace {

// conv(snake(x)) over output samples [t0, t1) of a stride-1 convolution: the input
// window with its halo, the convolution's own zero padding where the window meets
// the signal's ends (the snake keeps zeros zero).
Result<Tensor> snake_conv_range(const Snake1d& snake, const WnConv1d& conv, const Tensor& x, int64_t t0, int64_t t1) {
  const int64_t len = x.dim(2);
  const int64_t reach = conv.dilation * (conv.kernel - 1);
  // Output t reads inputs from t - padding to t - padding + reach. For kernel 7, padding 3 and
  // outputs [0, 10), the window is [-3, 13): three zeros are padded in front of samples 0 to 12,
  // and those 16 inputs give exactly 10 outputs.
  const int64_t lo = t0 - conv.padding, hi = t1 - conv.padding + reach;  // input samples [lo, hi)
  const int64_t clo = std::max<int64_t>(lo, 0), chi = std::min<int64_t>(hi, len);
  Tensor xs = x;  // the whole signal when the window covers it, else a copy of the window
  if (clo > 0 || chi < len) {
    VELKOR_TRY(w, tensor::slice(x, 2, clo, chi));
    xs = std::move(w);
  }
  if (clo > lo || chi < hi) {
    VELKOR_TRY(padded, tensor::pad(xs, 2, clo - lo, hi - chi));
    xs = std::move(padded);
  }
  // Padding stays unset because xs already contains whatever zeros the window needs.
  tensor::Conv1dOptions o;
  o.dilation = conv.dilation;
  return tensor::snake_conv1d(xs, snake.exp_alpha, snake.exp_beta, conv.weight, conv.has_bias ? conv.bias : Tensor(),
                              Tensor(), o);
}

tensor::Conv1dOptions conv_options(const WnConv1d& conv) {
  tensor::Conv1dOptions o;
  o.padding = conv.padding;
  o.dilation = conv.dilation;
  return o;
}

}  // namespace

Result<Tensor> snake_conv_blocked(const Snake1d& snake, const WnConv1d& conv, const Tensor& x, int64_t block) {
  // A negative block is passed on as 0.
  return tensor::snake_conv1d(x, snake.exp_alpha, snake.exp_beta, conv.weight, conv.has_bias ? conv.bias : Tensor(),
                              Tensor(), conv_options(conv), std::max<int64_t>(block, 0));
}

Status oobleck_residual_unit_in_place(const OobleckResidualUnit& unit, Tensor& x, int64_t block) {
  const int64_t len = x.dim(2);
  if (block <= 0) block = len;
  // A block is never shorter than the first convolution's padding, which is 27 samples at dilation
  // 9.
  block = std::max(block, unit.conv1.padding);
  const Tensor no_bias;
  VELKOR_TRY(b, tensor::snake_conv1d(x, unit.snake1.exp_alpha, unit.snake1.exp_beta, unit.conv1.weight,
                                     unit.conv1.has_bias ? unit.conv1.bias : no_bias, Tensor(),
                                     conv_options(unit.conv1), block));
  // The pointwise convolution writes over its own input on long signals (one
  // signal less resident); short ones get an output of their own, so its
  // products can also split over output channels.
  Tensor y = b;
  // Sharing one buffer works only for kernel 1 without padding, where each output depends on
  // inputs at its own position; a wider kernel would read neighbours already overwritten. Below
  // 2^18 = 262144 samples a separate output is used.
  if (len < (int64_t(1) << 18) || unit.conv2.kernel != 1 || unit.conv2.padding != 0) {
    VELKOR_TRY(fresh, Tensor::empty(DType::F32, b.shape(), b.device()));
    y = std::move(fresh);
  }
  // x is passed as the residual to add, so no separate sum is needed.
  VELKOR_CHECK(tensor::snake_conv1d_into(b, unit.snake2.exp_alpha, unit.snake2.exp_beta, unit.conv2.weight,
                                         unit.conv2.has_bias ? unit.conv2.bias : no_bias, x,
                                         conv_options(unit.conv2), block, y));
  // Only the caller's handle changes, and only after both convolutions have succeeded.
  x = std::move(y);
  return ok();
}

namespace {

// Rounds towards minus infinity for a positive b, where plain division rounds towards zero: -3 / 4
// gives 0, but here -((3 + 3) / 4) = -1. Windows near the start of the signal need this.
int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Where one block of the output reads from: input samples [t_lo, t_hi) give the
// upsampled samples [u0, u1) (output r of the window's own transposed convolution
// is sample r + shift), which give the output samples [q0, q1).
struct Region {
  int64_t q0, q1, u0, u1, t_lo, t_hi, shift;
  bool same_shape(const Region& o) const {
    // Regions in one batch are cut with the first one's offsets, so the window lengths and all
    // relative positions must match, not just the output size.
    return t_hi - t_lo == o.t_hi - o.t_lo && u0 - shift == o.u0 - o.shift && u1 - u0 == o.u1 - o.u0 &&
           q0 - u0 == o.q0 - o.u0 && q1 - q0 == o.q1 - o.q0;
  }
};

// The last upsampling block and the output convolution, block by block over the
// output: each block's part of the upsampled signal, with the halo its residual
// units and the output convolution read, comes from its own input window, so the
// widest signal of the decoder is never held whole. Inside the halo the values are
// those of the whole signal; at the signal's true ends the zero padding is the
// convolutions' own. Blocks of the same shape run side by side as one batch (each
// batch entry computed as the block alone), so every pass has work for the pool.
Result<Tensor> decode_last_block(const OobleckDecoderBlock& b, const Snake1d& snake, const WnConv1d& conv,
                                 const Tensor& x, int64_t block) {
  const WnConv1d& up = b.conv_t1;
  const int64_t s = up.stride, k = up.kernel, p = up.padding;
  const int64_t len = (x.dim(2) - 1) * s - 2 * p + k;
  // Sums what the later convolutions read on each side. Dilations 1, 3 and 9 need 3 + 9 + 27 and
  // the output convolution 3, so 42 samples. The zero padding at a cut edge spoils values only
  // within this margin, never in [q0, q1).
  int64_t halo = conv.padding;
  for (const OobleckResidualUnit* u : {&b.res_unit1, &b.res_unit2, &b.res_unit3})
    halo += u->conv1.padding + u->conv2.padding;
  const int64_t out_len = len + 2 * conv.padding - conv.dilation * (conv.kernel - 1);
  if (out_len != len) return fail("VAE output convolution changes the length ({} to {})", len, out_len);
  std::vector<Region> regions;
  // Block must be positive here or the loop would not advance; vae_decode calls this only in that
  // case.
  for (int64_t q0 = 0; q0 < len; q0 += block) {
    Region r;
    r.q0 = q0;
    r.q1 = std::min(len, q0 + block);
    r.u0 = std::max<int64_t>(0, q0 - halo);
    r.u1 = std::min(len, r.q1 + halo);
    // Input t reaches outputs t·s − p + [0, k).
    r.t_lo = std::max<int64_t>(0, floor_div(r.u0 + p - k, s) + 1);
    // Take stride 2, kernel 4, padding 1, outputs [100, 200) and halo 42, in a longer signal. The
    // upsampled range is [58, 242), t_lo is floor(55 / 2) + 1 = 28 and t_hi is floor(242 / 2) + 1
    // = 122. Input 28 reaches samples 55 to 58, while input 27 stops at 56 and is not needed.
    r.t_hi = std::min<int64_t>(x.dim(2), floor_div(r.u1 - 1 + p, s) + 1);
    // The window is upsampled without padding, so its output 0 sits at this position of the full
    // signal. In the example that is 55, and the slice starts at 58 - 55 = 3.
    r.shift = r.t_lo * s - p;
    regions.push_back(r);
  }
  constexpr size_t kBatch = 8;
  const int64_t nb = x.dim(0);
  VELKOR_TRY(out, Tensor::empty(DType::F32, Shape{nb, conv.out_channels, len}, x.device()));
  tensor::ConvTranspose1dOptions o;
  o.stride = s;
  for (size_t r0 = 0; r0 < regions.size();) {
    // Gathers consecutive regions of equal shape, at most kBatch of them. Those at the signal's
    // ends often differ, because their halo is clipped.
    size_t r1 = r0 + 1;
    while (r1 < regions.size() && r1 - r0 < kBatch && regions[r1].same_shape(regions[r0])) ++r1;
    const Region& first = regions[r0];
    std::vector<Tensor> windows;
    for (size_t i = r0; i < r1; ++i) {
      VELKOR_TRY(w, tensor::slice(x, 2, regions[i].t_lo, regions[i].t_hi));
      windows.push_back(std::move(w));
    }
    Tensor xs = windows[0];
    if (windows.size() > 1) {
      VELKOR_TRY(stacked, tensor::concat(windows, 0));
      xs = std::move(stacked);
    }
    windows.clear();
    VELKOR_TRY(a, snake_forward(b.snake1, xs));
    xs = Tensor();
    VELKOR_TRY(full, tensor::conv_transpose1d(a, up.weight, up.bias, o));
    a = Tensor();
    VELKOR_TRY(region, tensor::slice(full, 2, first.u0 - first.shift, first.u1 - first.shift));
    full = Tensor();
    for (const OobleckResidualUnit* u : {&b.res_unit1, &b.res_unit2, &b.res_unit3})
      VELKOR_CHECK(oobleck_residual_unit_in_place(*u, region, 0));
    // Positions are relative to the region. At a cut edge the halo supplies the neighbours; at a
    // true end the range reaches past the region and is padded with zeros.
    VELKOR_TRY(y, snake_conv_range(snake, conv, region, first.q0 - first.u0, first.q1 - first.u0));
    for (size_t i = r0; i < r1; ++i) {
      // Windows were stacked along the batch axis, so each region owns nb consecutive entries.
      // With nb = 2, the second region's are 2 and 3.
      const int64_t e = int64_t(i - r0) * nb;
      VELKOR_TRY(piece, tensor::slice(y, 0, e, e + nb));
      VELKOR_CHECK(tensor::assign_slice(out, 2, regions[i].q0, piece));
    }
    r0 = r1;
  }
  return out;
}

}  // namespace

Result<Tensor> vae_decode(const OobleckDecoder& decoder, const Tensor& latent, int64_t block) {
  if (latent.rank() != 3) return fail("expected a [batch, frames, channels] latent, got {}", latent.shape().to_string());
  const int64_t c = latent.dim(2);
  if (uint64_t(c) != decoder.decoder_input_channels)
    return fail("expected {} latent channels, got {}", decoder.decoder_input_channels, c);
  const int64_t t = latent.dim(1);
  // Latents arrive with channels last, while the convolutions want [batch, channels, samples].
  VELKOR_TRY(x0, tensor::transpose(latent, 1, 2));
  VELKOR_TRY(x, wn_conv1d_forward(decoder.conv1, x0));
  x0 = Tensor();
  // A positive block leaves the last upsampling block to decode_last_block. Without one, or with
  // no blocks at all, everything runs over the whole signal.
  const size_t whole_blocks = block > 0 && !decoder.block.empty() ? decoder.block.size() - 1 : decoder.block.size();
  for (size_t i = 0; i < whole_blocks; ++i) {
    const OobleckDecoderBlock& b = decoder.block[i];
    VELKOR_TRY(s, snake_forward(b.snake1, x));
    x = Tensor();
    VELKOR_TRY(up, wn_conv1d_forward(b.conv_t1, s));
    s = Tensor();
    for (const OobleckResidualUnit* u : {&b.res_unit1, &b.res_unit2, &b.res_unit3})
      VELKOR_CHECK(oobleck_residual_unit_in_place(*u, up, block));
    x = std::move(up);
  }
  Tensor y;
  if (whole_blocks < decoder.block.size()) {
    VELKOR_TRY(tail, decode_last_block(decoder.block.back(), decoder.snake1, decoder.conv2, x, block));
    y = std::move(tail);
  } else {
    VELKOR_TRY(tail, snake_conv_blocked(decoder.snake1, decoder.conv2, x, block));
    y = std::move(tail);
  }
  x = Tensor();
  // The result has exactly hop_length samples per latent frame. Odd strides come out short, as
  // with 49 samples for 10 frames at stride 5, and the gap is filled with zeros at the end.
  const int64_t target = t * int64_t(decoder.hop_length);
  const int64_t len = y.dim(2);
  if (len > target) return tensor::slice(y, 2, 0, target);
  if (len < target) return tensor::pad(y, 2, 0, target - len);
  return y;
}

}  // namespace velkor::acestep

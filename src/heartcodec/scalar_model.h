// The ScalarModel: the convolutional last network of the HeartCodec decoder.
// Latent frames of 128 channels (25 per second) become a 48 kHz waveform, 1920
// samples per frame:
//
//   decoder_0   WNConv1d 128 -> 2048, kernel 5, padding 2
//   decoder_1-5 ResDecoderBlock: causal transposed WNConv1d (kernel 2·stride),
//               then five residual units (dilations 1, 3, 5, 7, 9);
//               2048 -> 1024 (×5), -> 512 (×4), -> 256 (×4), -> 128 (×4), -> 64 (×3)
//   decoder_6   PostProcessor: every step repeated twice, causal conv 64 -> 64, PReLU
//   decoder_7   causal WNConv1d 64 -> 1, kernel 7
//
// Weight normalisation w = g·v / (‖v‖ + 1e-12) is folded into one weight per
// layer when the model is loaded, not recomputed at every call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "tensor/device.h"
#include "tensor/tensor.h"
#include "weights/record.h"

namespace velkor::heartcodec {

class TensorLookup;

// The architecture as one value, so tests can build narrow models; production
// always uses `production()`. Five blocks; kernel of block i = 2 · stride i.
struct ScalarModelConfig {
  int64_t latent_channels = 128;
  std::vector<int64_t> channels = {2048, 1024, 512, 256, 128, 64};  // decoder_0's output, then each block's
  std::vector<int64_t> strides = {5, 4, 4, 4, 3};
  int64_t upsample_factor = 2;

  static ScalarModelConfig production() { return {}; }
  Status validate() const;
};

// A weight-normalised convolution. `weight` is the folded g·v / (‖v‖ + 1e-12);
// the stored g and v are dropped once it is computed.
struct WNConv1d {
  int64_t in = 0, out = 0, kernel = 1;
  int64_t stride = 1, padding = 0, dilation = 1, groups = 1;
  bool causal = false;
  tensor::Tensor bias;      // [out]
  tensor::Tensor weight_g;  // [out, 1, 1], until folded
  tensor::Tensor weight_v;  // [out, in, kernel], until folded
  tensor::Tensor weight;    // [out, in, kernel]

  // Construction values (bias 0, g 1, v 0): the folded weight is zero.
  static Result<WNConv1d> fresh(int64_t in, int64_t out, int64_t kernel, int64_t padding, int64_t dilation,
                                bool causal);
  // From stored tensors (their first three dimensions); `kernel` only sets the
  // padding, dilation · (kernel / 2). No bias: zeros sized from v.
  static Result<WNConv1d> from_tensors(tensor::Tensor g, tensor::Tensor v, tensor::Tensor bias, int64_t kernel,
                                       int64_t dilation, bool causal);
  Status fold();
  // x [B, in, L] -> [B, out, L'] (causal stride-1 layers keep L).
  Result<tensor::Tensor> forward(const tensor::Tensor& x) const;
};

// The causal transposed form: `weight_v` is [in, out, kernel] and the norm is
// taken per input channel; the last min(stride, length) samples are dropped, so
// with kernel 2 · stride the output is exactly stride · L long.
struct WNConvTranspose1d {
  int64_t in = 0, out = 0, kernel = 1;
  int64_t stride = 1, padding = 0, padding_out = 0, dilation = 1, groups = 1;
  bool causal = true;
  tensor::Tensor bias;      // [out]
  tensor::Tensor weight_g;  // [in, 1, 1], until folded
  tensor::Tensor weight_v;  // [in, out, kernel], until folded
  tensor::Tensor weight;    // [in, out, kernel]
  // With kernel 2 · stride (every block here) the causal layer is a plain causal
  // convolution of kernel 2 into stride · out phase channels, interleaved after:
  // output sample t · stride + r of channel o is phase channel o · stride + r at t.
  tensor::Tensor phase_weight;  // [out · stride, in, 2]
  tensor::Tensor phase_bias;    // [out · stride]

  static Result<WNConvTranspose1d> fresh(int64_t in, int64_t out, int64_t kernel, int64_t stride, int64_t padding);
  static Result<WNConvTranspose1d> from_tensors(tensor::Tensor g, tensor::Tensor v, tensor::Tensor bias,
                                                int64_t kernel, int64_t stride, bool causal);
  Status fold();
  // Builds the phase form from `weight` (when the layer has that shape).
  Status prepare();
  Result<tensor::Tensor> forward(const tensor::Tensor& x) const;
};

// A causal convolution with a plain weight [C, C, 7], padding 3 (unused: causal).
struct PlainConv1d {
  int64_t channels = 64, kernel = 7, padding = 3;
  bool causal = true;
  tensor::Tensor weight;  // [out, in, kernel]
  tensor::Tensor bias;    // [out]

  static Result<PlainConv1d> fresh(int64_t channels);
  static Result<PlainConv1d> from_tensors(tensor::Tensor weight, tensor::Tensor bias);
  Result<tensor::Tensor> forward(const tensor::Tensor& x) const;
};

// max(x, 0) + weight · min(x, 0), one weight for every channel.
struct PReLU {
  tensor::Tensor weight;  // [1]

  static Result<PReLU> fresh();  // 0.25
  Result<tensor::Tensor> forward(const tensor::Tensor& x) const;
};

struct ResidualUnit {
  WNConv1d conv1, conv2;
  PReLU activation1, activation2;
  // x + activation2(conv2(activation1(conv1(x)))).
  Result<tensor::Tensor> forward(tensor::Tensor x) const;
};

inline constexpr int64_t kUnitDilations[5] = {1, 3, 5, 7, 9};

struct ResDecoderBlock {
  WNConvTranspose1d up_conv;
  std::vector<ResidualUnit> convs;  // five

  static Result<ResDecoderBlock> fresh(int64_t in, int64_t out, int64_t stride);
  Result<tensor::Tensor> forward(const tensor::Tensor& x) const;
};

struct PostProcessor {
  PlainConv1d conv;
  PReLU activation;
  int64_t upsample_factor = 2;
  // Repeating every step f times and then convolving is one causal convolution
  // over the original steps into f phase channels per output channel (the taps
  // that read one repeated step summed), interleaved after.
  tensor::Tensor phase_weight;  // [out · f, in, taps]
  tensor::Tensor phase_bias;    // [out · f]

  Status prepare();

  static Result<PostProcessor> fresh(int64_t channels, int64_t upsample_factor);
  Result<tensor::Tensor> forward(const tensor::Tensor& x) const;
};

struct ScalarModel {
  WNConv1d decoder_0;
  std::vector<ResDecoderBlock> blocks;  // decoder_1 .. decoder_5
  PostProcessor decoder_6;
  WNConv1d decoder_7;

  static Result<ScalarModel> fresh(const ScalarModelConfig& config);
  // Folds every weight-normalised layer (after a load by record path).
  Status fold();
  // Builds the phase forms of the upsampling layers (after the fold).
  Status prepare();
  // Moves every parameter to `device` (a no-op for tensors already there).
  Status to_device(const tensor::Device& device);
  // Channels the model takes (decoder_0's input).
  int64_t input_channels() const { return decoder_0.in; }
  // Samples that an input of `frames` frames decodes to, from the layers' own sizes.
  int64_t output_length(int64_t frames) const;
  // x [B, in, T] -> [B, 1, output_length(T)]; the device finishes each step
  // before the next one is queued.
  Result<tensor::Tensor> forward(const tensor::Tensor& x) const;
};

// The record walk: tensor paths "decoder_0.bias", "decoder_1.up_conv.weight_v",
// "decoder_3.convs.4.activation2.weight", "decoder_6.conv.weight", ...; each
// parameter in record order (bias, weight_g, weight_v; weight, bias).
void visit_scalar_model(weights::RecordWalk& walk, ScalarModel& model);

// The model filled from the store by record path; any import error or missing
// tensor fails. Folded.
Result<ScalarModel> load_scalar_model_by_path(const weights::WeightStore& store, const ScalarModelConfig& config);

// The model built tensor by tensor from the checkpoint names "scalar_model.decoder.N...";
// never fails for an absent or unusable tensor: that layer is built fresh, sized
// from the stored weights around it. Folded.
Result<ScalarModel> load_scalar_model_by_name(const TensorLookup& lookup, const ScalarModelConfig& config);

// By record path, else (silently) by name; fails only when the by-name path
// cannot read the file ("failed to read burnpack snapshots").
Result<ScalarModel> load_scalar_model_from(const std::string& bpk_path, const ScalarModelConfig& config);
// "heartcodec.bpk" in the codec directory, production sizes.
Result<ScalarModel> load_scalar_model(const std::string& codec_dir, const tensor::Device& device);

}  // namespace velkor::heartcodec

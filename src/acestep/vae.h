// The Oobleck VAE decoder: latents [B, T, C] at 25 frames per second to audio
// [B, audio_channels, T · hop_length]. Weight-normalised convolutions with Snake
// activations; the effective convolution weights and the Snake exponentials are
// computed once when the weights are loaded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "acestep/config.h"
#include "common/error.h"
#include "tensor/tensor.h"
#include "weights/record.h"

namespace velkor::acestep {

// Snake activation; alpha and beta are stored as logarithms.
struct Snake1d {
  int64_t channels = 0;
  tensor::Tensor alpha, beta;          // [1, c, 1] as stored
  tensor::Tensor exp_alpha, exp_beta;  // [c], set by `prepare_oobleck_decoder`
};

// weight = g · v / (‖v‖ + 1e-12), the norm per output channel (per input channel
// for the transposed form).
struct WnConv1d {
  int64_t in_channels = 0, out_channels = 0, kernel = 0;
  int64_t stride = 1, padding = 0, dilation = 1;
  bool has_bias = true;
  bool transposed = false;
  tensor::Tensor weight_g, weight_v, bias;
  tensor::Tensor weight;  // effective weight, set by `prepare_oobleck_decoder`
};

struct OobleckResidualUnit {
  Snake1d snake1;
  WnConv1d conv1;
  Snake1d snake2;
  WnConv1d conv2;
};

struct OobleckDecoderBlock {
  Snake1d snake1;
  WnConv1d conv_t1;
  OobleckResidualUnit res_unit1, res_unit2, res_unit3;
};

struct OobleckDecoder {
  WnConv1d conv1;
  std::vector<OobleckDecoderBlock> block;
  Snake1d snake1;
  WnConv1d conv2;
  uint64_t hop_length = 0;
  uint64_t decoder_input_channels = 0;
  uint64_t audio_channels = 0;
};

// Fails for a configuration the decoder cannot be built from (fewer channel
// multiples than ratios, a ratio or width of 0, a hop length that overflows).
Result<OobleckDecoder> new_oobleck_decoder(const OobleckVaeConfig& config);
void visit_oobleck_decoder(weights::RecordWalk& w, OobleckDecoder& d);
// Folds the weight norms and the Snake exponentials (after the weights are applied).
Status prepare_oobleck_decoder(OobleckDecoder& d);

// Builds, applies the file and folds; failures read "failed to load VAE decoder from {}: {}".
Result<OobleckDecoder> load_oobleck_decoder(const OobleckVaeConfig& config, const std::string& path);

// x [B, c, L] -> x + sin(a·x)² / (b + 1e-9).
Result<tensor::Tensor> snake_forward(const Snake1d& snake, const tensor::Tensor& x);
Result<tensor::Tensor> wn_conv1d_forward(const WnConv1d& conv, const tensor::Tensor& x);
Result<tensor::Tensor> oobleck_residual_unit_forward(const OobleckResidualUnit& unit, const tensor::Tensor& x);

// Samples per time block of the blocked decode paths: long signals are decoded block
// by block (each with the halo its convolutions need), so only the signal itself and
// one block's intermediates are resident at once.
inline constexpr int64_t kVaeTimeBlock = 32768;

// conv(snake(x)) for a stride-1 convolution, block by block over time: [B, o, L'].
Result<tensor::Tensor> snake_conv_blocked(const Snake1d& snake, const WnConv1d& conv, const tensor::Tensor& x,
                                          int64_t block = kVaeTimeBlock);
// The residual unit, block by block; x is replaced by its output.
Status oobleck_residual_unit_in_place(const OobleckResidualUnit& unit, tensor::Tensor& x,
                                      int64_t block = kVaeTimeBlock);

// latent [B, T, C] -> audio [B, audio_channels, T · hop_length]. With a block
// length, the last upsampling block and the output convolution run block by block
// over the output, so the widest signal is never whole;
// "expected {} latent channels, got {}" when C differs from decoder_input_channels.
Result<tensor::Tensor> vae_decode(const OobleckDecoder& decoder, const tensor::Tensor& latent,
                                  int64_t block = kVaeTimeBlock);

}  // namespace velkor::acestep

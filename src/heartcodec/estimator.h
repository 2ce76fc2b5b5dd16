// The velocity estimator of the flow-matching decoder: [B, L, in] latents and
// conditioning plus the flow time t to a velocity [B, L, latent]. Two stages of
// AdaLN-single modulated transformer blocks (full bidirectional attention with
// rotary positions), joined by a projection of the input and the first stage.
//
// Rows of a batch are independent, so classifier-free guidance runs its
// unconditional and conditional rows as one batch of 2.
#pragma once

#include "common/error.h"
#include "heartcodec/flow_records.h"
#include "tensor/tensor.h"

namespace velkor::heartcodec {

// x [B, L, in] -> [B, L, out]: a kernel-3 convolution over the frames (zeros
// beyond both ends), scaled by kernel_size^(-1/2), then `ffn_2`.
Result<tensor::Tensor> project_layer_forward(const ProjectLayer& layer, const tensor::Tensor& x);

// The sinusoidal time features [1, features]: cos of (f_i · t) · 1000 for the first
// half and sin for the second, f_i = 10000^(−i / half).
Result<tensor::Tensor> timestep_features(int64_t features, float t,
                                         const tensor::Device& device = tensor::Device::cpu());

struct Modulation {
  tensor::Tensor mod;    // [1, 6, D]
  tensor::Tensor embed;  // [1, D]
};
Result<Modulation> timestep_sinusoid(const AdaLayerNormSingle& ada, int64_t features, float t);

// x [B, L, D]; `modulation` [1, 6, D] or undefined (plain pre-norm block).
Result<tensor::Tensor> transformer_block_forward(const TransformerBlock& block, const tensor::Tensor& x,
                                                 const tensor::Tensor& modulation);

Result<tensor::Tensor> estimator_rms_norm(const RmsNorm& norm, const tensor::Tensor& x);
Result<tensor::Tensor> estimator_attention(const Attention& attn, const tensor::Tensor& x);
Result<tensor::Tensor> estimator_mlp(const Mlp& mlp, const tensor::Tensor& x);

// input [B, L, 2 · latent + cond] -> velocity [B, L, latent].
Result<tensor::Tensor> estimator_forward(const LlamaTransformer& estimator, const tensor::Tensor& input, float t);

// y = x · W (+ bias) in the layer's stored layout.
Result<tensor::Tensor> linear_forward(const Linear& layer, const tensor::Tensor& x);

}  // namespace velkor::heartcodec

// The flow-matching half of the HeartCodec decoder as a tree of records: the
// residual codebooks that embed audio codes, the conditioning projection and the
// velocity estimator, a two-stage AdaLN-modulated transformer.
//
// Linear weights are [in, out] in the records' own layout (x · W); a checkpoint
// may store them [out, in], which is kept as stored and read that way. After a load
// `fold_for_inference` fuses what the forward pass uses together (the three
// attention projections, the taps of each project convolution), once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "nn/conv1d_record.h"
#include "nn/linear.h"
#include "nn/mlp.h"
#include "nn/norm.h"
#include "tensor/linear.h"
#include "tensor/random.h"
#include "tensor/tensor.h"
#include "weights/record.h"

namespace velkor::heartcodec {

// The fixed architecture, as one value so that tests can build small ones.
// Production always uses `production()`.
struct FlowMatchingConfig {
  int64_t latent_dim = 256;      // x and the in-context latents
  int64_t cond_dim = 512;        // conditioning features
  int64_t codebook_dim = 32;
  int64_t codebook_count = 8;
  int64_t codebook_size = 8192;
  int64_t time_features = 512;   // sinusoidal time features (cos half, sin half)
  int64_t dim1 = 1536, blocks1 = 24, heads1 = 24, head_dim1 = 64;
  int64_t dim2 = 3072, blocks2 = 6, heads2 = 24, head_dim2 = 128;

  static FlowMatchingConfig production() { return {}; }
  int64_t input_dim() const { return 2 * latent_dim + cond_dim; }
};

// ⌊8 · dim / 3⌋ rounded up to a multiple of 256.
int64_t mlp_hidden_dim(int64_t dim);

// A linear layer in → out: y = x · W (+ bias); [in, out] in the records' own
// layout, [out, in] where a checkpoint stored it so.
using Linear = nn::Linear;

// Kernel-3, stride-1, padding-1 convolution in → out: `weight` [out, in, 3].
using Conv1d = nn::Conv1d;

struct ProjectLayer {
  Conv1d ffn_1;
  // Folded: the taps as one [kernel · in, out] matrix (row j · in + c is
  // weight[:, c, j]), so the convolution is one product over shifted frames.
  tensor::Tensor ffn_1_taps;
  Linear ffn_2;
  int64_t kernel_size = 3;
  int64_t out_channels = 0;
};

struct Attention {
  Linear q_proj, k_proj, v_proj, o_proj;
  int64_t n_heads = 0, head_dim = 0, rotary_width = 0;
  // Folded: q, k and v as one [dim, 3 · inner] (or [3 · inner, dim]) product.
  Linear qkv;
};

// `weight` [dim], epsilon 1e-6.
using RmsNorm = nn::RmsNorm;
using Mlp = nn::SwiGluMlp;

struct TransformerBlock {
  Attention attn;
  RmsNorm attn_norm;
  Mlp mlp;
  RmsNorm mlp_norm;
  tensor::Tensor scale_shift_table;  // [6, dim]

  // dim, n_heads, head_dim; initial values drawn from `gen`.
  static Result<TransformerBlock> create(int64_t dim, int64_t n_heads, int64_t head_dim, tensor::Generator& gen);
};

// `gamma` [dim] (the record's name for the scale), no beta, epsilon 1e-6.
using LayerNorm = nn::LayerNorm;

struct TimestepEmbedding {
  Linear linear_1, linear_2;
};

struct AdaLayerNormSingle {
  TimestepEmbedding timestep_embedder;  // emb.timestep_embedder
  Linear linear;                        // dim -> 6 · dim
};

struct LlamaTransformer {
  ProjectLayer proj_in, proj_out, connection_proj;
  std::vector<TransformerBlock> transformer_blocks, transformer_blocks_2;
  LayerNorm norm_out, norm_out_2;
  AdaLayerNormSingle adaln_single, adaln_single_2;
  tensor::Tensor scale_shift_table, scale_shift_table_2;  // [2, dim1], [2, dim2]
  int64_t time_features = 512;
};

struct VQCodebookInner {
  tensor::Tensor cluster_size;  // [1, size]
  tensor::Tensor embed;         // [1, size, dim]
  tensor::Tensor embed_avg;     // [1, size, dim]
};

struct ResidualVQ {
  std::vector<VQCodebookInner> layers;  // layers.{i}._codebook
  Linear project_in, project_out;
};

struct FlowMatching {
  Linear cond_feature_emb;
  tensor::Tensor zero_cond_embedding1;  // [cond_dim]
  LlamaTransformer estimator;
  ResidualVQ vq_embed;
  FlowMatchingConfig config;
};

inline constexpr double kFlowNormEps = 1e-6;

// Initial values: linear and convolution weights and biases by the uniform
// Kaiming initialisation with gain 1/√3 from `gen`, norms ones, tables and
// codebooks zeros.
Result<Linear> make_linear(int64_t in, int64_t out, bool bias, tensor::Generator& gen);
Result<Conv1d> make_conv1d(int64_t in, int64_t out, tensor::Generator& gen);

// The whole tree with its initial values.
Result<FlowMatching> build_flow_matching(const FlowMatchingConfig& config, tensor::Generator& gen);

// The tree's parameters with their shapes but no values (a store fills them all).
FlowMatching flow_matching_shell(const FlowMatchingConfig& config);

// Declares every parameter of the tree in field order, depth first, under its
// tensor path ("estimator.transformer_blocks.3.attn.q_proj.weight").
void visit_flow_matching(weights::RecordWalk& walk, FlowMatching& model);

// A read-only f32 zero tensor that takes no memory of its own (all of them share
// one untouched region): the default of a weight a checkpoint lacks.
Result<tensor::Tensor> shared_zeros(const tensor::Shape& shape);
bool is_shared_zeros(const tensor::Tensor& t);

// Every tensor of the tree (after folding: the fused ones), for moving it to a device.
void for_each_tensor(FlowMatching& model, const std::function<void(tensor::Tensor&)>& fn);
Status move_to_device(FlowMatching& model, const tensor::Device& device);

// Fuses q/k/v and the convolution taps; the separate tensors are released.
Status fold_for_inference(FlowMatching& model);

}  // namespace velkor::heartcodec

// The HeartMuLa music language model: its records (tensor paths as stored in
// heartmula.bpk), its fixed sizes and its loading.
//
// Two Llama-style transformers: the backbone reads one embedded frame per
// position and predicts codebook 0 of the next frame; the decoder predicts the
// seven other codes of that frame one after another. Weights stay in their stored
// type (bf16 in the published checkpoints): read in place from the mapped file on
// the CPU, uploaded once to any other device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "heartmula/assets.h"
#include "nn/decoder.h"
#include "nn/linear.h"
#include "tensor/device.h"
#include "tensor/tensor.h"
#include "weights/record.h"

namespace velkor::heartmula {

struct HeartmulaTransformerConfig {
  int64_t n_layers = 0;
  int64_t n_heads = 0;
  int64_t n_kv_heads = 0;
  int64_t mlp_width = 0;
  int64_t head_dim(int64_t hidden) const { return hidden / n_heads; }
};

// The sizes of the model. Production always uses `heartmula_config()`; tests
// build small ones through the same code.
struct HeartmulaConfig {
  int64_t hidden = 3072;
  int64_t muq_width = 512;
  HeartmulaTransformerConfig backbone{28, 24, 8, 8192};
  HeartmulaTransformerConfig decoder{3, 8, 4, 8192};
  double norm_eps = 1e-5;
  // Rotary: base, Llama 3 scaling factor and the old context length.
  float rope_base = 500000.0f;
  float rope_scale_factor = 32.0f;
  float rope_old_context = 8192.0f;
  float rope_low_freq_factor = 1.0f;
  float rope_high_freq_factor = 4.0f;
};
inline HeartmulaConfig heartmula_config() { return HeartmulaConfig{}; }

inline constexpr int64_t kCodebooks = 8;

// A HeartMuLa transformer is the shared decoder block without embedding or head:
// adjacent-pair rotary, grouped key-value heads, RMS norms of eps 1e-5, SwiGLU.
struct HeartmulaTransformer {
  HeartmulaTransformerConfig config;
  nn::Decoder decoder;
};

struct HeartmulaModel {
  HeartmulaConfig config;
  tensor::Device device;  // where every weight lives; the run's tensors go there too
  uint64_t text_vocab = 0;
  uint64_t audio_vocab = 0;
  nn::Embedding text_embeddings;               // [text_vocab, hidden]
  tensor::Tensor audio_embeddings;             // [8 · audio_vocab, hidden]; set after the other tensors
  nn::Embedding unconditional_text_embedding;  // [1, hidden]
  nn::Linear projection;                       // hidden to hidden
  nn::Linear codebook0_head;                   // hidden to audio_vocab
  tensor::Tensor audio_head;                   // [7, hidden, audio_vocab]: slice k−1 maps to codebook k
  nn::Linear muq_linear;                       // muq_width to hidden, with bias
  HeartmulaTransformer backbone;
  HeartmulaTransformer decoder;
};

// The shared decoder's configuration for one of the two transformers.
nn::DecoderConfig heartmula_decoder_config(const HeartmulaConfig& config, const HeartmulaTransformerConfig& t);

// An unfilled transformer of this configuration.
Result<HeartmulaTransformer> new_heartmula_transformer(const HeartmulaConfig& config,
                                                       const HeartmulaTransformerConfig& t);

// The record walks: every parameter with its path, shape and accepted types.
void map_heartmula_transformer(weights::RecordWalk& w, HeartmulaTransformer& t);
void map_heartmula_model(weights::RecordWalk& w, HeartmulaModel& m);

// Puts every weight on `device` (each uploaded once in its stored type).
Status move_to(HeartmulaModel& m, const tensor::Device& device);

// Loads heartmula.bpk onto `device`. `snapshots`, when given, is the file's tensor table as the
// asset checks listed it (so the file is listed once); otherwise it is listed here.
// Errors: "failed to read snapshots from {}", "missing audio_embeddings.weight in
// HeartMula burnpack", "failed to load HeartMula weights from {}" (import errors
// and missing tensors as cause), "unexpected audio_embeddings.weight shape {},
// expected [{}, {}]".
Result<std::unique_ptr<HeartmulaModel>> load_heartmula_model(const std::string& path, const tensor::Device& device,
                                                             uint64_t text_vocab, uint64_t audio_vocab,
                                                             const SnapshotMap* snapshots = nullptr,
                                                             const HeartmulaConfig& config = heartmula_config());

}  // namespace velkor::heartmula

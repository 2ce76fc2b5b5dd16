// The loaded ACE-Step model set that a generation borrows: text encoder and its
// tokenizer, condition encoder, diffusion transformer, VAE decoder, silence latent
// and the planner's audio-code tokens (the planner itself is loaded per generation
// from `files`). Dropping the pipeline frees every weight.
#pragma once

#include "acestep/condition.h"
#include "acestep/config.h"
#include "acestep/dit.h"
#include "acestep/files.h"
#include "acestep/lm.h"
#include "acestep/qwen3.h"
#include "acestep/vae.h"
#include "common/error.h"
#include "shell/progress.h"
#include "tensor/device.h"
#include "tensor/tensor.h"
#include "tokenizer/tokenizer.h"
#include "weights/byte_source.h"

namespace velkor::acestep {

// The id appended to every caption and lyric prompt ("<|endoftext|>").
inline constexpr uint32_t kEndOfTextId = 151643;

struct AceStepPipeline {
  Qwen3Model text_encoder;
  tokenizer::Tokenizer text_tokenizer;
  AceStepCondition condition;
  AceStepDiT dit;
  AceStepConfig dit_config;
  OobleckDecoder vae;
  OobleckVaeConfig vae_config;
  tensor::Tensor silence_latent;  // [1, frames, C], f32
  AudioCodeTokens audio_code_tokens;
  AceStepModelFiles files;
  tensor::Device device;
};

// Reads the configurations, builds and fills every model, loads the silence latent
// and the tokenizers, reporting ("loading", step, fraction) ten times from 0.0 to
// 1.0, each before its step's work. Sizes that must agree across files (text
// encoder width and the condition's text input, latent channels of the DiT, the
// silence latent and the VAE) are checked here, each mismatch naming both files.
Result<AceStepPipeline> load_acestep_pipeline(const AceStepModelFiles& files, const tensor::Device& device,
                                              const shell::ProgressCallback& progress);

// The weights each stage of a generation reads (the VAE's are computed at load,
// so they are the process's own memory).
enum class AceStepStage {
  TextEncoder,     // the Qwen3 text encoder
  Conditions,      // caption projection, lyric and timbre encoders
  ContextLatents,  // detokenizer and quantizer
  Diffusion,       // the diffusion transformer
};

// Prefetches a stage's weights mapped from their files before the stage runs, or
// releases their pages after it (they are read from the file again if used again).
// Results never change; only what is resident does.
void set_stage_residency(const AceStepPipeline& p, AceStepStage stage, weights::Residency r);

// The silence latent: the tensor "silence_latent" of a burnpack file, as f32.
Result<tensor::Tensor> load_silence_latent(const std::string& path, const tensor::Device& device);

}  // namespace velkor::acestep

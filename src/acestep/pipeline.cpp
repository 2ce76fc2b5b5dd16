#include "acestep/pipeline.h"

#include <fmt/format.h>

#include "tensor/elementwise.h"
#include "tokenizer/load_error.h"
#include "weights/burnpack.h"
#include "weights/tensor_convert.h"

namespace velkor::acestep {

using tensor::Tensor;

Result<Tensor> load_silence_latent(const std::string& path, const tensor::Device& device) {
  auto list = weights::burnpack::open_and_list(path);
  if (!list) return fail(weights::store_error_context(std::move(list).error(), fmt::format("failed to read snapshots from {}", path)));
  const weights::TensorSnapshot* snap = nullptr;
  for (const auto& s : *list)
    if (s.path == "silence_latent") snap = &s;
  if (snap == nullptr) return fail("missing silence_latent tensor in {}", path);
  // A tensor that is there but cannot be read keeps its cause.
  const std::string context = fmt::format("failed to read silence_latent tensor from {}", path);
  auto data = snap->read();
  if (!data) return fail(std::move(data).error().context(context));
  auto t = weights::to_tensor(*data);
  if (!t) return fail(std::move(t).error().context(context));
  if (!tensor::is_float(t->dtype())) return fail("silence_latent tensor in {} is not a float tensor", path);
  VELKOR_TRY(f32, tensor::cast(*t, tensor::DType::F32));
  return f32.to(device);
}

Result<AceStepPipeline> load_acestep_pipeline(const AceStepModelFiles& files, const tensor::Device& device,
                                              const shell::ProgressCallback& progress) {
  progress("loading", "text encoder config", 0.0f);
  VELKOR_TRY(text_config, read_qwen3_config(files.text_encoder_config));
  if (text_config.vocab_size <= kEndOfTextId)
    return fail("text encoder vocabulary of {} in {} cannot hold the end-of-text id {}", text_config.vocab_size,
                files.text_encoder_config, kEndOfTextId);

  progress("loading", "text encoder weights", 0.1f);
  VELKOR_TRY(text_encoder, load_qwen3_model(text_config, files.text_encoder_weights, device));

  progress("loading", "dit config", 0.4f);
  VELKOR_TRY(dit_config, read_acestep_config(files.dit_config));
  if (text_encoder.hidden_size != dit_config.text_hidden_dim)
    return fail("text encoder width {} in {} differs from the condition encoder's text input {} in {}",
                text_encoder.hidden_size, files.text_encoder_config, dit_config.text_hidden_dim, files.dit_config);
  const uint64_t C = dit_config.audio_acoustic_hidden_dim;
  if (C > UINT64_MAX / 3 || dit_config.in_channels != 3 * C)
    return fail("DiT input channels {} in {} differ from 3 x {} latent channels (audio_acoustic_hidden_dim) in {}",
                dit_config.in_channels, files.dit_config, C, files.dit_config);

  progress("loading", "condition stack weights", 0.5f);
  AceStepCondition condition = new_acestep_condition(dit_config);
  VELKOR_CHECK(load_acestep_condition_weights(condition, files.condition_weights));

  progress("loading", "dit weights", 0.7f);
  VELKOR_TRY(dit, load_acestep_dit(dit_config, files.dit_weights));

  progress("loading", "vae config", 0.85f);
  VELKOR_TRY(vae_config, read_oobleck_vae_config(files.vae_config));
  if (vae_config.decoder_input_channels != C)
    return fail("VAE input channels {} in {} differ from the {} latent channels in {}",
                vae_config.decoder_input_channels, files.vae_config, C, files.dit_config);

  progress("loading", "vae decoder weights", 0.9f);
  VELKOR_TRY(vae, load_oobleck_decoder(vae_config, files.vae_weights));

  progress("loading", "silence latent", 0.95f);
  VELKOR_TRY(silence, load_silence_latent(files.silence_latent, device));
  if (silence.rank() != 3 || silence.dim(0) != 1 || uint64_t(silence.dim(2)) != C)
    return fail("silence latent in {} has shape {}, expected [1, frames, {}] from {}", files.silence_latent,
                silence.shape().to_string(), C, files.dit_config);

  progress("loading", "tokenizers", 0.98f);
  auto text_tokenizer = load_tokenizer_file(files.text_tokenizer);
  if (!text_tokenizer) return fail(tokenizer::tokenizer_load_error(files.text_tokenizer, text_tokenizer.error()));
  VELKOR_TRY(codes, load_audio_code_tokens(files.lm_tokenizer));

  progress("loading", "ready", 1.0f);
  return AceStepPipeline{
      .text_encoder = std::move(text_encoder),
      .text_tokenizer = std::move(*text_tokenizer),
      .condition = std::move(condition),
      .dit = std::move(dit),
      .dit_config = std::move(dit_config),
      .vae = std::move(vae),
      .vae_config = std::move(vae_config),
      .silence_latent = std::move(silence),
      .audio_code_tokens = std::move(codes),
      .files = files,
      .device = device,
  };
}

}  // namespace velkor::acestep

/*
 * Loads the models of a generation into one AceStepPipeline, and advises the weight store on which
 * stage's tensors should be resident. Both jobs use EachTensor, a visitor that walks a model's
 * structure and hands its tensors to a callback: mover swaps each tensor for its copy on the
 * target device, while set_stage_residency only gathers addresses. Loading reads a configuration
 * before the weights it sizes and compares widths between models as soon as both are known, so a
 * mismatched set fails before the remaining reads. The first error ends the load, and whatever was
 * built is released with its locals.
 */
#include "acestep/pipeline.h"

#include <fmt/format.h>

#include "tensor/elementwise.h"
#include "tokenizer/load_error.h"
#include "weights/burnpack.h"
#include "weights/residency.h"
#include "weights/tensor_convert.h"

namespace velkor::acestep {

using tensor::Tensor;

namespace {

// Every tensor of a stack, handed to `fn` (Status(Tensor&)) in a fixed order.
template <typename Fn>
struct EachTensor {
  Fn fn;
  // The overloads for modules all end here, through recursion on their members. A tensor member
  // that no overload lists is neither moved to the device nor advised on, so a new member needs a
  // line in the matching overload.
  Status operator()(Tensor& t) const { return fn(t); }
  Status operator()(nn::Linear& l) const {
    VELKOR_CHECK((*this)(l.weight));
    // The bias is passed on even when the layer has none, so a callback has to cope with undefined
    // tensors.
    return (*this)(l.bias);
  }
  Status operator()(nn::RmsNorm& n) const { return (*this)(n.weight); }
  Status operator()(nn::Conv1d& c) const {
    VELKOR_CHECK((*this)(c.weight));
    return (*this)(c.bias);
  }
  Status operator()(Conv1dParams& c) const {
    VELKOR_CHECK((*this)(c.weight));
    return (*this)(c.bias);
  }
  Status operator()(AceStepAttention& a) const {
    for (nn::Linear* l : {&a.q_proj, &a.k_proj, &a.v_proj, &a.o_proj}) VELKOR_CHECK((*this)(*l));
    VELKOR_CHECK((*this)(a.q_norm));
    return (*this)(a.k_norm);
  }
  Status operator()(AceStepMlp& m) const {
    for (nn::Linear* l : {&m.gate_proj, &m.up_proj, &m.down_proj}) VELKOR_CHECK((*this)(*l));
    return ok();
  }
  Status operator()(AceStepEncoderLayer& l) const {
    VELKOR_CHECK((*this)(l.self_attn));
    VELKOR_CHECK((*this)(l.mlp));
    VELKOR_CHECK((*this)(l.input_layernorm));
    return (*this)(l.post_attention_layernorm);
  }
  template <typename Encoder>
  Status encoder(Encoder& e) const {
    // Covers only the three members that the lyric, timbre and detokenizer encoders share. The
    // detokenizer's special_tokens and proj_out must be visited separately by whoever calls this.
    VELKOR_CHECK((*this)(e.embed_tokens));
    for (AceStepEncoderLayer& l : e.layers) VELKOR_CHECK((*this)(l));
    return (*this)(e.norm);
  }
  Status operator()(AceStepCondition& c) const {
    VELKOR_CHECK((*this)(c.text_projector));
    VELKOR_CHECK(encoder(c.lyric_encoder));
    VELKOR_CHECK(encoder(c.timbre_encoder));
    VELKOR_CHECK(encoder(c.detokenizer));
    // These five detokenizer and quantizer visits are repeated in set_stage_residency under
    // ContextLatents, and the three before them under Conditions. A tensor added to the condition
    // stack has to be added in both places.
    VELKOR_CHECK((*this)(c.detokenizer.special_tokens));
    VELKOR_CHECK((*this)(c.detokenizer.proj_out));
    VELKOR_CHECK((*this)(c.quantizer.project_in));
    return (*this)(c.quantizer.project_out);
  }
  Status operator()(TimestepEmbedding& e) const {
    for (nn::Linear* l : {&e.linear_1, &e.linear_2, &e.time_proj}) VELKOR_CHECK((*this)(*l));
    return ok();
  }
  Status operator()(AceStepDiT& d) const {
    VELKOR_CHECK((*this)(d.proj_in));
    VELKOR_CHECK((*this)(d.time_embed));
    VELKOR_CHECK((*this)(d.time_embed_r));
    VELKOR_CHECK((*this)(d.condition_embedder));
    for (AceStepDiTLayer& l : d.layers) {
      for (nn::RmsNorm* n : {&l.self_attn_norm, &l.cross_attn_norm, &l.mlp_norm}) VELKOR_CHECK((*this)(*n));
      VELKOR_CHECK((*this)(l.self_attn));
      VELKOR_CHECK((*this)(l.cross_attn));
      VELKOR_CHECK((*this)(l.mlp));
      VELKOR_CHECK((*this)(l.scale_shift_table));
    }
    VELKOR_CHECK((*this)(d.norm_out));
    VELKOR_CHECK((*this)(d.proj_out));
    return (*this)(d.scale_shift_table);
  }
  Status operator()(Snake1d& s) const {
    // Both the stored parameters and the exponentials computed from them are visited, since
    // prepare_snake keeps the former.
    for (Tensor* t : {&s.alpha, &s.beta, &s.exp_alpha, &s.exp_beta}) VELKOR_CHECK((*this)(*t));
    return ok();
  }
  Status operator()(WnConv1d& c) const {
    // After prepare_conv the factors weight_g and weight_v are undefined and only the folded
    // weight holds data; before it, the reverse is true.
    for (Tensor* t : {&c.weight_g, &c.weight_v, &c.bias, &c.weight}) VELKOR_CHECK((*this)(*t));
    return ok();
  }
  Status operator()(OobleckResidualUnit& u) const {
    VELKOR_CHECK((*this)(u.snake1));
    VELKOR_CHECK((*this)(u.conv1));
    VELKOR_CHECK((*this)(u.snake2));
    return (*this)(u.conv2);
  }
  Status operator()(OobleckDecoder& d) const {
    VELKOR_CHECK((*this)(d.conv1));
    for (OobleckDecoderBlock& b : d.block) {
      VELKOR_CHECK((*this)(b.snake1));
      VELKOR_CHECK((*this)(b.conv_t1));
      for (OobleckResidualUnit* u : {&b.res_unit1, &b.res_unit2, &b.res_unit3}) VELKOR_CHECK((*this)(*u));
    }
    VELKOR_CHECK((*this)(d.snake1));
    return (*this)(d.conv2);
  }
  Status operator()(nn::Decoder& d) const {
    VELKOR_CHECK((*this)(d.embed.weight));
    for (nn::DecoderLayer& l : d.layers) {
      for (nn::RmsNorm* n : {&l.attn_norm, &l.ffn_norm, &l.q_norm, &l.k_norm}) VELKOR_CHECK((*this)(*n));
      for (nn::Linear* w : {&l.wq, &l.wk, &l.wv, &l.wo, &l.mlp.gate, &l.mlp.up, &l.mlp.down}) VELKOR_CHECK((*this)(*w));
    }
    VELKOR_CHECK((*this)(d.norm));
    return (*this)(d.head);
  }
};

template <typename Fn>
EachTensor<Fn> each_tensor(Fn fn) {
  // Deduces Fn from the argument, so a lambda can be passed without naming its type.
  return EachTensor<Fn>{std::move(fn)};
}

// The stacks load on the host; the GPU gets one copy of every weight.
auto mover(const tensor::Device& device) {
  // The device is captured by reference and must outlive the returned visitor.
  return each_tensor([&device](Tensor& t) -> Status {
    // Absent biases and folded weight-norm factors have nothing to copy.
    if (!t.defined()) return ok();
    VELKOR_TRY(moved, t.to(device));
    // Replacing the tensors one by one lets each host copy go before the next transfer, unless
    // something else still holds it, so the whole stack need not exist twice. A failure part way
    // leaves the earlier tensors on the device and the rest on the host.
    t = std::move(moved);
    return ok();
  });
}

}  // namespace

void set_stage_residency(const AceStepPipeline& p, AceStepStage stage, weights::Residency r) {
  std::vector<const Tensor*> tensors;
  const auto collect = each_tensor([&tensors](Tensor& t) -> Status {
    // The callback cannot fail, which is why the statuses below are discarded. Undefined tensors
    // are collected too.
    tensors.push_back(&t);
    return ok();
  });
  // Collecting only takes the tensors' addresses; nothing is changed.
  auto& q = const_cast<AceStepPipeline&>(p);
  // There is no default case: a stage without a case here would pass on an empty list, and its
  // weights would get no advice.
  switch (stage) {
    case AceStepStage::TextEncoder: (void)collect(q.text_encoder.decoder); break;
    case AceStepStage::Conditions:
      (void)collect(q.condition.text_projector);
      (void)collect.encoder(q.condition.lyric_encoder);
      (void)collect.encoder(q.condition.timbre_encoder);
      break;
    // The condition stack is split between two stages, so that the encoders' pages can be released
    // while the detokenizer and quantizer are still to run, or the other way round.
    case AceStepStage::ContextLatents:
      (void)collect.encoder(q.condition.detokenizer);
      (void)collect(q.condition.detokenizer.special_tokens);
      (void)collect(q.condition.detokenizer.proj_out);
      (void)collect(q.condition.quantizer.project_in);
      (void)collect(q.condition.quantizer.project_out);
      break;
    case AceStepStage::Diffusion: (void)collect(q.dit); break;
  }
  weights::advise_residency(tensors, r);
}

Result<Tensor> load_silence_latent(const std::string& path, const tensor::Device& device) {
  auto list = weights::burnpack::open_and_list(path);
  if (!list) return fail(weights::store_error_context(std::move(list).error(), fmt::format("failed to read snapshots from {}", path)));
  // Points into the list, which therefore has to stay alive until the read below is done. If the
  // name occurs twice, the last entry wins.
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
  // Half-precision files are accepted and widened here, so callers can rely on f32. The shape is
  // left for the caller to check.
  VELKOR_TRY(f32, tensor::cast(*t, tensor::DType::F32));
  return f32.to(device);
}

Result<AceStepPipeline> load_acestep_pipeline(const AceStepModelFiles& files, const tensor::Device& device,
                                              const shell::ProgressCallback& progress) {
  progress("loading", "text encoder config", 0.0f);
  VELKOR_TRY(text_config, read_qwen3_config(files.text_encoder_config));
  // Ids run from 0 to vocab_size - 1, so holding id 151643 takes a vocabulary of at least 151644.
  // Checking now avoids reading the weights of an encoder that could not embed its own prompts.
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
  // The division guards the product: a huge C could wrap around in 3 * C and match by accident.
  // With C = 64 the transformer must take 192 input channels.
  if (C > UINT64_MAX / 3 || dit_config.in_channels != 3 * C)
    return fail("DiT input channels {} in {} differ from 3 x {} latent channels (audio_acoustic_hidden_dim) in {}",
                dit_config.in_channels, files.dit_config, C, files.dit_config);

  progress("loading", "condition stack weights", 0.5f);
  // Sized from the configuration first and filled second, so the file's shapes are checked against
  // dit_config.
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

  // The text encoder was given the device when it loaded, so only the other three stacks move. The
  // VAE comes after its weight folding, which thus runs on the host and leaves fewer tensors to
  // copy. On the CPU the tensors stay as loaded, including those mapped from their files.
  if (!(device == tensor::Device::cpu())) {
    const auto move = mover(device);
    VELKOR_CHECK(move(condition));
    VELKOR_CHECK(move(dit));
    VELKOR_CHECK(move(vae));
  }

  progress("loading", "silence latent", 0.95f);
  VELKOR_TRY(silence, load_silence_latent(files.silence_latent, device));
  // The frame count is left open; only the batch of one and the channel width are fixed.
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

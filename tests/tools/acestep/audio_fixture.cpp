/*
 * Builds a set of ACE-Step model files for tests: JSON configs plus burnpack weights with the
 * shapes of the real modules. The config builders supply full-size settings, which the JSON
 * functions write out and the module constructors take as input. Each module is then walked to
 * collect its parameter paths and shapes, so the weight files follow the module definitions
 * without a separate list. Parameters are filled with zeros, and only the silence latent gets
 * random content. The target directory must already exist, because the text writer does not create
 * it.
 */
#include "audio_fixture.h"

#include <fstream>

#include "acestep/condition.h"
#include "acestep/dit.h"
#include "acestep/vae.h"
#include "weights/fixture_writer.h"
#include "weights/record.h"

namespace velkor::acestep::fixtures {

namespace wf = velkor::weights::fixtures;

// Several values depend on each other. 16 heads of 128 make the hidden size of 2048, and the
// quantizer levels multiply to the vocabulary size: 8·8·8·5·5·5 = 64000.
AceStepConfig full_size_dit_config(bool is_turbo, uint64_t text_hidden_dim) {
  AceStepConfig c;
  c.hidden_size = 2048;
  c.intermediate_size = 6144;
  c.num_hidden_layers = 24;
  c.num_attention_heads = 16;
  c.num_key_value_heads = 8;
  c.head_dim = 128;
  c.rms_norm_eps = 1e-6;
  c.rope_theta = 1000000.0;
  c.sliding_window = 128;
  c.in_channels = 192;
  c.audio_acoustic_hidden_dim = 64;
  c.patch_size = 2;
  c.text_hidden_dim = text_hidden_dim;
  c.num_lyric_encoder_hidden_layers = 8;
  c.num_timbre_encoder_hidden_layers = 4;
  c.timbre_fix_frame = 750;
  c.pool_window_size = 5;
  c.num_attention_pooler_hidden_layers = 2;
  c.fsq_dim = 2048;
  c.fsq_input_levels = {8, 8, 8, 5, 5, 5};
  c.vocab_size = 64000;
  // One entry per hidden layer, so the bound has to change along with num_hidden_layers. Even
  // layers use the sliding window, and layer 23, the last, has full attention.
  for (int i = 0; i < 24; ++i) c.layer_types.push_back(i % 2 == 0 ? "sliding_attention" : "full_attention");
  c.is_turbo = is_turbo;
  return c;
}

// The ratios multiply to 2·4·4·6·10 = 1920 samples per latent frame, which is 25 frames a second
// at 48000 Hz. There is one channel multiple for each ratio.
OobleckVaeConfig full_size_vae_config() {
  OobleckVaeConfig v;
  v.decoder_input_channels = 64;
  v.decoder_channels = 128;
  v.channel_multiples = {1, 2, 4, 8, 16};
  v.downsampling_ratios = {2, 4, 4, 6, 10};
  v.audio_channels = 2;
  v.sampling_rate = 48000;
  return v;
}

// The keys repeat the field names, and a field left out of this list does not reach the written
// config.
nlohmann::json dit_config_json(const AceStepConfig& c) {
  return {{"hidden_size", c.hidden_size},
          {"intermediate_size", c.intermediate_size},
          {"num_hidden_layers", c.num_hidden_layers},
          {"num_attention_heads", c.num_attention_heads},
          {"num_key_value_heads", c.num_key_value_heads},
          {"head_dim", c.head_dim},
          {"rms_norm_eps", c.rms_norm_eps},
          {"rope_theta", c.rope_theta},
          {"sliding_window", c.sliding_window},
          {"in_channels", c.in_channels},
          {"audio_acoustic_hidden_dim", c.audio_acoustic_hidden_dim},
          {"patch_size", c.patch_size},
          {"text_hidden_dim", c.text_hidden_dim},
          {"num_lyric_encoder_hidden_layers", c.num_lyric_encoder_hidden_layers},
          {"num_timbre_encoder_hidden_layers", c.num_timbre_encoder_hidden_layers},
          {"timbre_fix_frame", c.timbre_fix_frame},
          {"pool_window_size", c.pool_window_size},
          {"num_attention_pooler_hidden_layers", c.num_attention_pooler_hidden_layers},
          {"fsq_dim", c.fsq_dim},
          {"fsq_input_levels", c.fsq_input_levels},
          {"vocab_size", c.vocab_size},
          {"layer_types", c.layer_types},
          {"is_turbo", c.is_turbo}};
}

nlohmann::json vae_config_json(const OobleckVaeConfig& v) {
  return {{"decoder_input_channels", v.decoder_input_channels}, {"decoder_channels", v.decoder_channels},
          {"channel_multiples", v.channel_multiples},           {"downsampling_ratios", v.downsampling_ratios},
          {"audio_channels", v.audio_channels},                 {"sampling_rate", v.sampling_rate}};
}

namespace {

// The stream is checked after close() because buffered data may fail only when flushed. That
// single test also covers a failed open or write.
Status write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  if (!f) return fail("failed to write {}", path);
  return ok();
}

// Every parameter of a walk as zeros in one shared range.
std::vector<wf::FixtureTensor> zero_tensors(const weights::RecordWalk& walk) {
  // The element type is always F32; just the path and shape are taken from the walk.
  std::vector<wf::FixtureTensor> out;
  for (const auto& p : walk.params())
    out.emplace_back(p.path, weights::ElementType::F32, p.spec.shape, wf::Fill::zeros(), "zeros");
  return out;
}

}  // namespace

Status write_audio_fixtures(const std::string& dir, const AudioFixtureOptions& o) {
  // The prefix marks the files that depend on the DiT config. The VAE files and the silence latent
  // have the same names either way, so a second call in the same directory writes them again.
  const std::string prefix = o.sft ? "sft-" : "";
  VELKOR_CHECK(write_text(dir + "/" + prefix + "dit_config.json", dit_config_json(o.dit).dump(1)));
  VELKOR_CHECK(write_text(dir + "/vae_config.json", vae_config_json(o.vae).dump(1)));
  {
    AceStepCondition c = new_acestep_condition(o.dit);
    weights::RecordWalk walk;
    visit_acestep_condition(walk, c);
    VELKOR_CHECK(wf::write_burnpack(dir + "/" + prefix + "acestep-condition.bpk", zero_tensors(walk)));
  }
  {
    AceStepDiT d = new_acestep_dit(o.dit);
    weights::RecordWalk walk;
    visit_acestep_dit(walk, d);
    VELKOR_CHECK(wf::write_burnpack(dir + "/" + prefix + "acestep-dit.bpk", zero_tensors(walk)));
  }
  {
    // Building the decoder can fail, so its result is unwrapped first, unlike the two modules
    // above.
    VELKOR_TRY(v, new_oobleck_decoder(o.vae));
    weights::RecordWalk walk;
    visit_oobleck_decoder(walk, v);
    VELKOR_CHECK(wf::write_burnpack(dir + "/acestep-vae.bpk", zero_tensors(walk)));
  }
  // The last dimension comes from the DiT config, not the VAE's decoder_input_channels; both are
  // 64 in the full-size configs.
  std::vector<wf::FixtureTensor> silence = {
      {"silence_latent", weights::ElementType::F32, {1, o.silence_frames, o.dit.audio_acoustic_hidden_dim},
       wf::Fill::random(7)}};
  return wf::write_burnpack(dir + "/silence_latent.bpk", silence);
}

}  // namespace velkor::acestep::fixtures

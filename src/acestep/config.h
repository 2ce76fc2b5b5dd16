// The three JSON configurations of an ACE-Step model set and the tokenizer-file
// helpers. Records are plain values; every reader is strict (duplicate and missing
// keys named, unknown keys skipped, only whitespace after the value).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tokenizer/tokenizer.h"

namespace velkor::acestep {

// qwen3_config.json and the planner's lm_config*.json.
struct Qwen3Config {
  uint64_t hidden_size = 0;
  uint64_t intermediate_size = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t num_attention_heads = 0;
  uint64_t num_key_value_heads = 0;
  uint64_t head_dim = 0;  // 0: hidden_size / num_attention_heads
  double rms_norm_eps = 1e-6;
  double rope_theta = 1000000.0;
  uint64_t vocab_size = 0;
  uint64_t max_position_embeddings = 32768;
  bool tie_word_embeddings = false;
};

// dit_config.json / sft-dit_config.json: sizes the condition encoder, the
// detokenizer and the diffusion transformer; every key is required.
struct AceStepConfig {
  uint64_t hidden_size = 0;
  uint64_t intermediate_size = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t num_attention_heads = 0;
  uint64_t num_key_value_heads = 0;
  uint64_t head_dim = 0;
  double rms_norm_eps = 0.0;
  double rope_theta = 0.0;
  uint64_t sliding_window = 0;
  uint64_t in_channels = 0;
  uint64_t audio_acoustic_hidden_dim = 0;
  uint64_t patch_size = 0;
  uint64_t text_hidden_dim = 0;
  uint64_t num_lyric_encoder_hidden_layers = 0;
  uint64_t num_timbre_encoder_hidden_layers = 0;
  uint64_t timbre_fix_frame = 0;
  uint64_t pool_window_size = 0;
  uint64_t num_attention_pooler_hidden_layers = 0;
  uint64_t fsq_dim = 0;
  std::vector<uint32_t> fsq_input_levels;
  uint32_t vocab_size = 0;
  std::vector<std::string> layer_types;
  bool is_turbo = false;
};

// vae_config.json; every key is required.
struct OobleckVaeConfig {
  uint64_t decoder_input_channels = 0;
  uint64_t decoder_channels = 0;
  std::vector<uint64_t> channel_multiples;
  std::vector<uint64_t> downsampling_ratios;
  uint64_t audio_channels = 0;
  uint64_t sampling_rate = 0;
};

// Decoding one record from JSON text (object or array form); the reader's own
// error, no file context.
Result<Qwen3Config> parse_qwen3_config(std::string_view text);
Result<AceStepConfig> parse_acestep_config(std::string_view text);
Result<OobleckVaeConfig> parse_oobleck_vae_config(std::string_view text);

// "failed to read Qwen3 config from {}" / "failed to parse Qwen3 config from {}".
Result<Qwen3Config> read_qwen3_config(const std::string& path);
// "failed to read {}" / "failed to parse AceStep config {}".
Result<AceStepConfig> read_acestep_config(const std::string& path);
// "failed to read VAE config from {}" / "failed to parse VAE config from {}".
Result<OobleckVaeConfig> read_oobleck_vae_config(const std::string& path);

// The whole file as UTF-8 text; the I/O error (or "stream did not contain valid
// UTF-8") without context.
Result<std::string> read_utf8_file(const std::string& path);

// "read {path}: {error}" or the tokenizer library's message, as one plain message.
using tokenizer::load_tokenizer_file;

// Loads the tokenizer file, encodes `text` and drops the tokenizer again. A load
// failure reads "failed to load tokenizer from {}: {}".
Result<std::vector<uint32_t>> encode_text_with_tokenizer_file(const std::string& path, std::string_view text);

}  // namespace velkor::acestep

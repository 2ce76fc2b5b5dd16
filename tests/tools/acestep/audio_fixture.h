// Writes the audio half of an ACE-Step model set: the DiT configuration, the VAE
// configuration and the condition, DiT, VAE and silence-latent burnpack files, with
// every tensor the models declare (paths and shapes from the models' own record
// walks). Weights are zeros in one shared range, so a full-size set stays small on
// disk; the silence latent is seeded random.
#pragma once

#include <string>

#include "acestep/config.h"
#include <nlohmann/json.hpp>

#include "common/error.h"

namespace velkor::acestep::fixtures {

// The full-size audio models: width 2048, 24 DiT layers, 16 query and 8 key-value
// heads of 128, MLP 6144, 64 latent channels, patch 2; the Oobleck decoder of
// 128 channels with multiples 1, 2, 4, 8, 16 and ratios 2, 4, 4, 6, 10 (hop 1920).
// `text_hidden_dim` is the text encoder's width.
AceStepConfig full_size_dit_config(bool is_turbo, uint64_t text_hidden_dim);
OobleckVaeConfig full_size_vae_config();

nlohmann::json dit_config_json(const AceStepConfig& c);
nlohmann::json vae_config_json(const OobleckVaeConfig& c);

struct AudioFixtureOptions {
  AceStepConfig dit;
  OobleckVaeConfig vae;
  bool sft = false;              // "sft-" names for the DiT configuration and weights
  uint64_t silence_frames = 750;
};

// dit_config.json (or sft-dit_config.json), vae_config.json, acestep-condition.bpk,
// acestep-dit.bpk (sft- prefixed for sft), acestep-vae.bpk and silence_latent.bpk.
Status write_audio_fixtures(const std::string& dir, const AudioFixtureOptions& options);

}  // namespace velkor::acestep::fixtures

// The twelve files of an ACE-Step model set and the check that a directory holds them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "shell/request.h"

namespace velkor::acestep {

// Hugging Face repositories (revision "main") of the two variants.
inline constexpr std::string_view acestep_turbo_repo = "velkor-audio/ACE-Step-1.5-turbo-burn";
inline constexpr std::string_view acestep_sft_repo = "velkor-audio/ACE-Step-1.5-sft-burn";

// The twelve paths of one model set.
struct AceStepModelFiles {
  std::string text_encoder_weights;
  std::string text_encoder_config;
  std::string lm_weights;
  std::string lm_config;
  std::string lm_tokenizer;
  std::string dit_weights;
  std::string dit_config;
  std::string condition_weights;
  std::string vae_weights;
  std::string vae_config;
  std::string silence_latent;
  std::string text_tokenizer;
};

// File names in download and listing order. The sft variant has one planner and
// ignores `lm_size`.
std::vector<std::string> acestep_required_files(bool is_sft, shell::AceStepLmSize lm_size);

// Every file must exist (links followed); otherwise
// "ACE-Step model directory {} is missing required files: {}" listing all missing names.
Result<AceStepModelFiles> resolve_acestep_model_files(const std::string& model_dir, bool is_sft,
                                                      shell::AceStepLmSize lm_size);

}  // namespace velkor::acestep

/*
 * Derives the file names of a model set from the variant and planner size, then either returns
 * them bare or joins them to a directory and tests each path. Both public functions start from the
 * same Names value, so a name is spelled in one place. They order the names differently, so an
 * index into one list does not fit the other.
 */
#include "acestep/files.h"

#include <sys/stat.h>

#include "shell/text.h"

namespace velkor::acestep {

namespace {

// The names with a default are the same for both variants. The six others stay empty until
// names_for fills them.
struct Names {
  // In record order.
  std::string text_encoder_weights = "qwen3-encoder.bpk";
  std::string text_encoder_config = "qwen3_config.json";
  std::string lm_weights, lm_config, lm_tokenizer;
  std::string dit_weights, dit_config, condition_weights;
  std::string vae_weights = "acestep-vae.bpk";
  std::string vae_config = "vae_config.json";
  std::string silence_latent = "silence_latent.bpk";
  std::string text_tokenizer = "tokenizer.json";
};

// Turbo with Lm4B gives "acestep-lm-4b.bpk", while sft gives "sft-acestep-lm.bpk" for each size. A
// turbo size that matches neither test keeps the name without a suffix.
Names names_for(bool is_sft, shell::AceStepLmSize lm_size) {
  const std::string prefix = is_sft ? "sft-" : "";
  std::string suffix;
  if (!is_sft && lm_size == shell::AceStepLmSize::Lm1_7B) suffix = "-1.7b";
  if (!is_sft && lm_size == shell::AceStepLmSize::Lm4B) suffix = "-4b";
  Names n;
  n.lm_weights = prefix + "acestep-lm" + suffix + ".bpk";
  n.lm_config = prefix + "lm_config" + suffix + ".json";
  n.lm_tokenizer = prefix + "lm_tokenizer" + suffix + ".json";
  n.dit_weights = prefix + "acestep-dit.bpk";
  n.dit_config = prefix + "dit_config.json";
  n.condition_weights = prefix + "acestep-condition.bpk";
  return n;
}

// An empty directory leaves the bare name, which is then relative to the working directory.
std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

std::vector<std::string> acestep_required_files(bool is_sft, shell::AceStepLmSize lm_size) {
  Names n = names_for(is_sft, lm_size);
  return {n.text_encoder_weights, n.text_encoder_config, n.text_tokenizer, n.vae_weights,
          n.vae_config,           n.silence_latent,      n.lm_weights,     n.lm_config,
          n.lm_tokenizer,         n.dit_weights,         n.dit_config,     n.condition_weights};
}

Result<AceStepModelFiles> resolve_acestep_model_files(const std::string& model_dir, bool is_sft,
                                                      shell::AceStepLmSize lm_size) {
  Names n = names_for(is_sft, lm_size);
  // This array and `paths` run in parallel: entry i names the file whose path goes into entry i
  // there. A new file needs the same position in both, and a larger loop bound.
  const std::string* in_record_order[] = {
      &n.text_encoder_weights, &n.text_encoder_config, &n.lm_weights,  &n.lm_config,
      &n.lm_tokenizer,         &n.dit_weights,         &n.dit_config,  &n.condition_weights,
      &n.vae_weights,          &n.vae_config,          &n.silence_latent, &n.text_tokenizer};
  AceStepModelFiles files;
  std::string* paths[] = {&files.text_encoder_weights, &files.text_encoder_config, &files.lm_weights,
                          &files.lm_config,            &files.lm_tokenizer,        &files.dit_weights,
                          &files.dit_config,           &files.condition_weights,   &files.vae_weights,
                          &files.vae_config,           &files.silence_latent,      &files.text_tokenizer};
  std::string missing;
  for (size_t i = 0; i < 12; ++i) {
    *paths[i] = join(model_dir, *in_record_order[i]);
    struct stat st;
    // stat fails for a dangling link too, so that counts as missing.
    if (::stat(paths[i]->c_str(), &st) != 0) {
      if (!missing.empty()) missing += ", ";
      // The loop goes on after a miss so that one error lists them all; the bare name is enough
      // because the message gives the directory.
      missing += *in_record_order[i];
    }
  }
  if (!missing.empty())
    return fail("ACE-Step model directory {} is missing required files: {}", shell::utf8_lossy(model_dir), missing);
  return files;
}

}  // namespace velkor::acestep

/*
 * Builds Qwen3-shaped model files without real weights, for a planner and for a text encoder. Both
 * writers start from planner_config and hand the result to write_qwen3, which writes the
 * configuration as JSON and then a burnpack whose tensor list comes from walking an initialized
 * model. They differ in vocabulary and tokenizer: the planner's has the audio-code tokens added,
 * the encoder's is a plain copy. The vocabulary size and the added token ids rest on the same two
 * constants, so they have to change together.
 */
#include "lm_fixture.h"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "acestep/files.h"
#include "acestep/qwen3.h"
#include "fixture_writer.h"

namespace velkor::acestep::fixtures {

// Parsing runs with exceptions off, so malformed JSON comes back as a discarded value and ends in
// nullopt. Valid JSON without an added_tokens key does too.
std::optional<std::string> with_audio_code_tokens(const std::string& tokenizer_json, uint64_t count) {
  nlohmann::json doc = nlohmann::json::parse(tokenizer_json, nullptr, false);
  if (doc.is_discarded() || !doc.contains("added_tokens")) return std::nullopt;
  // Ids are consecutive from kFirstCodeId: with a count of 64000 the first is 151669 and the last
  // 215668.
  for (uint64_t n = 0; n < count; ++n)
    doc["added_tokens"].push_back({{"id", kFirstCodeId + n},
                                   {"content", "<|audio_code_" + std::to_string(n) + "|>"},
                                   {"single_word", false},
                                   {"lstrip", false},
                                   {"rstrip", false},
                                   {"normalized", false},
                                   {"special", false}});
  return doc.dump();
}

Qwen3Config planner_config(shell::AceStepLmSize size) {
  Qwen3Config c;
  c.num_hidden_layers = 28;
  c.num_attention_heads = 16;
  c.num_key_value_heads = 8;
  c.head_dim = 128;
  // 151669 + 64000 = 215669 rows, just enough for the highest audio-code id, 215668.
  c.vocab_size = kFirstCodeId + kCodeCount;
  c.tie_word_embeddings = true;
  c.max_position_embeddings = 40960;
  switch (size) {
    case shell::AceStepLmSize::Lm0_6B: c.hidden_size = 1024, c.intermediate_size = 3072; break;
    case shell::AceStepLmSize::Lm1_7B: c.hidden_size = 2048, c.intermediate_size = 6144; break;
    case shell::AceStepLmSize::Lm4B:
      // This size also replaces the layer and head counts set above. head_dim stays 128, so 32
      // heads span 4096, wider than the hidden size of 2560; it can't be derived as hidden size
      // over heads.
      c.hidden_size = 2560, c.intermediate_size = 9728, c.num_hidden_layers = 36, c.num_attention_heads = 32;
      break;
  }
  return c;
}

namespace {

Status write_qwen3(const Qwen3Config& c, const std::string& config_path, const std::string& weights) {
  nlohmann::ordered_json j = {{"hidden_size", c.hidden_size},
                              {"intermediate_size", c.intermediate_size},
                              {"num_hidden_layers", c.num_hidden_layers},
                              {"num_attention_heads", c.num_attention_heads},
                              {"num_key_value_heads", c.num_key_value_heads},
                              {"head_dim", c.head_dim},
                              {"rms_norm_eps", c.rms_norm_eps},
                              {"rope_theta", c.rope_theta},
                              {"vocab_size", c.vocab_size},
                              {"max_position_embeddings", c.max_position_embeddings},
                              {"tie_word_embeddings", c.tie_word_embeddings}};
  {
    std::ofstream f(config_path);
    f << j.dump(2) << "\n";
    if (!f) return fail("failed to write {}", config_path);
  }
  // The model is built only so that its record walk yields each parameter's path and shape; its
  // initial values are not written.
  VELKOR_TRY(model, init_qwen3_model(c, tensor::Device::cpu()));
  weights::RecordWalk walk;
  visit_qwen3_model(walk, model);
  std::vector<weights::fixtures::FixtureTensor> tensors;
  for (const auto& p : walk.params()) {
    // Norm weights of ones keep the activations finite; everything else is a hole.
    const bool norm = p.spec.shape.size() == 1;
    tensors.push_back({p.path, weights::ElementType::BF16, p.spec.shape,
                       norm ? weights::fixtures::Fill::constant(1.0) : weights::fixtures::Fill::zeros()});
  }
  return weights::fixtures::write_burnpack(weights, tensors);
}

}  // namespace

Status write_text_encoder_files(const std::string& dir, const std::optional<std::string>& qwen3_tokenizer) {
  Qwen3Config c = planner_config(shell::AceStepLmSize::Lm0_6B);
  // The encoder knows no audio codes, so its vocabulary stops at id 151668.
  c.vocab_size = kFirstCodeId;
  VELKOR_CHECK(write_qwen3(c, dir + "/qwen3_config.json", dir + "/qwen3-encoder.bpk"));
  if (qwen3_tokenizer) {
    std::ifstream in(*qwen3_tokenizer, std::ios::binary);
    std::ofstream out(dir + "/tokenizer.json", std::ios::binary);
    out << in.rdbuf();
    // Streaming an empty source sets the fail bit on out, so an empty tokenizer file is reported
    // as an error just like a missing one.
    if (!in || !out) return fail("failed to copy {} to {}/tokenizer.json", *qwen3_tokenizer, dir);
  }
  return ok();
}

Status write_planner_files(const std::string& dir, shell::AceStepLmSize size, bool sft,
                           const std::optional<std::string>& qwen3_tokenizer) {
  // Names: the model set's own (rows 7 to 9 of the file table).
  auto names = acestep_required_files(sft, size);
  // Indexes count from zero, so 6, 7 and 8 are rows 7 to 9; reordering that table would send the
  // contents to the wrong names.
  const std::string weights = dir + "/" + names[6], config_path = dir + "/" + names[7],
                    tokenizer_path = dir + "/" + names[8];
  VELKOR_CHECK(write_qwen3(planner_config(size), config_path, weights));
  if (qwen3_tokenizer) {
    std::ifstream in(*qwen3_tokenizer);
    if (!in) return fail("failed to read {}", *qwen3_tokenizer);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto planner = with_audio_code_tokens(text, kCodeCount);
    if (!planner) return fail("{} is not a tokenizer.json", *qwen3_tokenizer);
    // Opened only once the new text is ready, so a source that fails to parse leaves an existing
    // tokenizer untouched. The configuration and weights are already written by then.
    std::ofstream out(tokenizer_path);
    out << *planner;
    if (!out) return fail("failed to write {}", tokenizer_path);
  }
  return ok();
}

}  // namespace velkor::acestep::fixtures

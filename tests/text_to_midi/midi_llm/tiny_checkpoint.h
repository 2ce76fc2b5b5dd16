// Test helpers: tiny Llama checkpoints written by the PyTorch reference script,
// loaded into a velkor-llama Transformer.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text_to_midi/midi_llm/midi_llm_model.h"
#include "velkor_llama/transformer/llama_transformer.h"
#include "weights/record.h"
#include "weights/remap.h"

namespace velkor::testing {

inline std::string source_root() {
  if (const char* r = std::getenv("VELKOR_ROOT")) return r;
  return VELKOR_SOURCE_ROOT;
}

inline std::string reference_script() { return source_root() + "/tests/velkor-llama/transformer/llama_reference.py"; }

// The doubled braces are fmt escapes for literal ones. The result contains double quotes but no
// single quotes, which lets run_reference wrap it in single quotes as one shell argument.
inline std::string config_json(const llama::TransformerConfig& c) {
  return fmt::format(R"({{"d_model":{},"hidden_size":{},"n_layers":{},"n_heads":{},"n_kv_heads":{},"vocab_size":{}}})",
                     c.d_model, c.hidden_size, c.n_layers, c.n_heads, c.n_kv_heads, c.vocab_size);
}

// Runs the reference script; returns false when it fails.
inline bool run_reference(const llama::TransformerConfig& c, const std::string& checkpoint,
                          const std::string& logits, const std::vector<uint32_t>& ids, int window = 0,
                          const std::string& dtype = "BF16", const std::string& extra_args = "") {
  std::string id_text;
  // Joins the ids with commas and no spaces, so they stay one shell word: {5, 9, 2} becomes 5,9,2.
  for (size_t i = 0; i < ids.size(); ++i) id_text += fmt::format("{}{}", i ? "," : "", ids[i]);
  // extra_args is pasted in unquoted, so one string can carry several options.
  std::string cmd = fmt::format("/usr/bin/python3 {} --out '{}' --config '{}' --dtype {} --window {} {}",
                                reference_script(), checkpoint, config_json(c), dtype, window, extra_args);
  // With an empty logits path the script gets neither --logits nor --ids, and the ids argument has
  // no effect.
  if (!logits.empty()) cmd += fmt::format(" --logits '{}' --ids {}", logits, id_text);
  return std::system(cmd.c_str()) == 0;
}


// Hugging Face name of a record path (the inverse of the loader's key rules).
inline std::string hf_name(const std::string& p) {
  if (p == "tok_embeddings.weight") return "model.embed_tokens.weight";
  if (p == "output.weight") return "lm_head.weight";
  if (p == "norm.gamma") return "model.norm.weight";
  // Position 7 is the length of "layers.", so the search finds the dot that ends the layer number.
  // For layers.12.attention.wq.weight that dot is at 9, n is "12", rest is attention.wq.weight,
  // and the result is model.layers.12.self_attn.q_proj.weight.
  size_t dot = p.find('.', 7);
  std::string n = p.substr(7, dot - 7), rest = p.substr(dot + 1);
  static const std::map<std::string, std::string> m = {
      {"attention.wq.weight", "self_attn.q_proj.weight"},
      {"attention.wk.weight", "self_attn.k_proj.weight"},
      {"attention.wv.weight", "self_attn.v_proj.weight"},
      {"attention.wo.weight", "self_attn.o_proj.weight"},
      {"feed_forward.swiglu.linear_inner.weight", "mlp.gate_proj.weight"},
      {"feed_forward.swiglu.linear_outer.weight", "mlp.up_proj.weight"},
      {"feed_forward.w2.weight", "mlp.down_proj.weight"},
      {"attention_norm.gamma", "input_layernorm.weight"},
      {"ffn_norm.gamma", "post_attention_layernorm.weight"},
  };
  // at() throws std::out_of_range for a suffix that is not in the table, so a new kind of layer
  // tensor needs an entry above before its name can be converted.
  return "model.layers." + n + "." + m.at(rest);
}

// Loads a tiny checkpoint with the MIDI-LLM key rules.
inline Result<llama::Transformer> load_tiny(const llama::TransformerConfig& c, const std::string& path) {
  VELKOR_TRY(remapper, weights::KeyRemapper::from_rules(midi::midi_llm_key_rules()));
  VELKOR_TRY(store, weights::WeightStore::open_safetensors(path));
  // Renaming has to come before load_transformer, because the checkpoint carries Hugging Face
  // names while the model is loaded by record paths.
  VELKOR_CHECK(store.remap(remapper));
  return llama::load_transformer(c, store);
}

inline std::vector<nn::KvCache> fresh_caches(const llama::TransformerConfig& c) {
  return *llama::new_kv_caches(c);
}

// The table covers twice the configured sequence length: a max_seq_len of 64 gives 128 positions.
inline nn::Rotary rotary_for(const llama::TransformerConfig& c) {
  return *llama::new_rotary_table(c.head_dim(), c.rope_theta, 2 * c.max_seq_len, c.rope_scaling);
}

}  // namespace velkor::testing

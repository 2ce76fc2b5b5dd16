/*
 * Builds a ready-to-sample model from a tokenizer file and a checkpoint. Loading first obtains the
 * base ranks and makes the tokenizer, then settles and checks the configuration, and only then
 * opens the checkpoint, renames its tensors and fills the transformer. Caches and the rotary table
 * come last and use the same configuration, so its sequence length must be final before them. The
 * weight loader also works alone, for callers that need no tokenizer.
 */
#include <sys/stat.h>


#include "text_to_midi/midi_llm/midi_llm_model.h"
#include "weights/record.h"
#include "weights/remap.h"

namespace velkor::midi {

// The patterns are anchored at both ends and carry the layer number and the tensor's suffix over:
// model.layers.3.self_attn.q_proj.weight becomes layers.3.attention.wq.weight. Norm weights are
// the exception, as their suffix changes to gamma. The list is built once, on the first call, and
// shared by reference.
const std::vector<std::pair<std::string, std::string>>& midi_llm_key_rules() {
  static const std::vector<std::pair<std::string, std::string>> rules = {
      {R"(^model\.embed_tokens\.(.+)$)", "tok_embeddings.$1"},
      {R"(^lm_head\.(.+)$)", "output.$1"},
      {R"(^model\.norm\.weight$)", "norm.gamma"},
      {R"(^model\.layers\.([0-9]+)\.input_layernorm\.weight$)", "layers.$1.attention_norm.gamma"},
      {R"(^model\.layers\.([0-9]+)\.post_attention_layernorm\.weight$)", "layers.$1.ffn_norm.gamma"},
      {R"(^model\.layers\.([0-9]+)\.self_attn\.q_proj\.(.+)$)", "layers.$1.attention.wq.$2"},
      {R"(^model\.layers\.([0-9]+)\.self_attn\.k_proj\.(.+)$)", "layers.$1.attention.wk.$2"},
      {R"(^model\.layers\.([0-9]+)\.self_attn\.v_proj\.(.+)$)", "layers.$1.attention.wv.$2"},
      {R"(^model\.layers\.([0-9]+)\.self_attn\.o_proj\.(.+)$)", "layers.$1.attention.wo.$2"},
      {R"(^model\.layers\.([0-9]+)\.mlp\.gate_proj\.(.+)$)", "layers.$1.feed_forward.swiglu.linear_inner.$2"},
      {R"(^model\.layers\.([0-9]+)\.mlp\.up_proj\.(.+)$)", "layers.$1.feed_forward.swiglu.linear_outer.$2"},
      {R"(^model\.layers\.([0-9]+)\.mlp\.down_proj\.(.+)$)", "layers.$1.feed_forward.w2.$2"},
  };
  return rules;
}

MidiLlmShape midi_llm_shape(uint64_t max_seq_len) {
  return MidiLlmShape{llama::TransformerConfig::llama_3_2_1b(max_seq_len), MidiVocabLayout{}};
}

Result<llama::Transformer> load_midi_llm_weights(const std::string& checkpoint_path,
                                                 const llama::TransformerConfig& config) {
  auto remapper = weights::KeyRemapper::from_rules(midi_llm_key_rules());
  if (!remapper) return fail("failed to build MIDI-LLM key remapper: {}", remapper.error().message());
  struct stat st;
  // Tested separately so that a missing checkpoint gets its own message instead of a general
  // loading error.
  if (::stat(checkpoint_path.c_str(), &st) != 0) return fail("checkpoint file {} does not exist", checkpoint_path);

  const std::string context = fmt::format("failed to load weights from {}", checkpoint_path);
  // The weights stay as stored: bf16 (or f32) rows in the checkpoint's [out, in]
  // order, viewed in place in the mapped file; the kernels widen bf16 exactly.
  auto store = weights::WeightStore::open_safetensors(checkpoint_path);
  if (!store) return fail(std::move(store).error().context(context));
  // Renaming has to come before load_transformer, which is given the store under the decoder's own
  // names.
  Status renamed = store->remap(*remapper);
  if (!renamed) return fail(std::move(renamed).error().context(context));
  auto model = llama::load_transformer(config, *store);
  if (!model) return fail(std::move(model).error().context(context));
  return model;
}

Result<MidiLlmModel> load_midi_llm(const MidiLlmOptions& options, const tensor::Device& device,
                                   const MidiLlmShape& shape) {
  VELKOR_TRY(rank_file, refresh_rank_file(options.tokenizer_path));
  // Contents are present when the rank file could not be written beside tokenizer.json; the path
  // then names a file that was not refreshed and must not be read.
  auto ranks = rank_file.contents ? llama::parse_rank_lines(*rank_file.contents) : llama::read_rank_file(rank_file.path);
  if (!ranks) return fail("failed to initialize MIDI-LLM model: {}", ranks.error().message());
  // Every base rank must be there, or the special and music ids would shift.
  const uint64_t want_base = uint64_t(shape.vocab.music_offset) - llama::LLAMA_SPECIAL_TOKEN_COUNT;
  if (ranks->size() != want_base)
    return fail("failed to initialize MIDI-LLM model: rank file {} holds {} base tokens, expected {}", rank_file.path,
                ranks->size(), want_base);
  auto tokenizer = llama::LlamaTokenizer::from_ranks(std::move(*ranks));
  if (!tokenizer) return fail("failed to initialize MIDI-LLM model: {}", tokenizer.error().message());

  llama::TransformerConfig config = shape.config;
  // The options decide the capacity, replacing whatever the shape carries. Validation, caches and
  // rotary table below all see this value.
  config.max_seq_len = options.max_seq_len;
  VELKOR_CHECK(config.validate());
  // Ids run from 0 to vocab_size - 1, so an offset equal to vocab_size is refused too: it would
  // leave no music rows to sample from. Checking here avoids opening the checkpoint for a layout
  // that cannot work.
  if (shape.vocab.music_offset >= config.vocab_size || shape.vocab.prompt_end_id >= config.vocab_size)
    return fail("vocabulary layout does not fit {} ids", config.vocab_size);

  VELKOR_TRY(transformer, load_midi_llm_weights(options.checkpoint_path, config));
  // Weights go to the device once; on the CPU they stay mapped where they are.
  VELKOR_CHECK(nn::move_to(transformer.decoder, device));
  VELKOR_TRY(caches, llama::new_kv_caches(config, device));
  // The table spans twice the cache capacity: 8192 positions for a capacity of 4096.
  VELKOR_TRY(rotary, llama::new_rotary_table(config.head_dim(), config.rope_theta, 2 * config.max_seq_len,
                                             config.rope_scaling, device));
  // The layout travels with the model, so prompt building and sampling use the same offsets that
  // were checked above.
  return MidiLlmModel{std::move(*tokenizer), std::move(transformer), std::move(caches), std::move(rotary), device,
                      shape.vocab};
}

}  // namespace velkor::midi

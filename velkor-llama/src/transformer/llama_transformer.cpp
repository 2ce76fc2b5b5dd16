/*
 * Adapts the shared decoder to this model: it translates the configuration, maps record names to
 * weights, and runs checked forward passes. Loading and cache creation both go through
 * decoder_config, which keeps cache shapes in step with the model. The caller owns the caches and
 * the rotary table and passes them to each forward call.
 */
#include "velkor_llama/transformer/llama_transformer.h"

#include "tensor/tensor.h"

namespace velkor::llama {

nn::DecoderConfig decoder_config(const TransformerConfig& c) {
  nn::DecoderConfig d;
  d.d_model = int64_t(c.d_model);
  d.n_layers = int64_t(c.n_layers);
  d.n_heads = int64_t(c.n_heads);
  d.n_kv_heads = int64_t(c.n_kv_heads);
  d.hidden = int64_t(c.hidden_size);
  d.vocab = int64_t(c.vocab_size);
  d.norm_eps = c.norm_eps;
  d.rotary_style = tensor::RotaryStyle::HalfSplit;
  // Must match the checkpoint's row order, as must the half-split style above; a mismatch could
  // leave shapes valid while the results are wrong.
  d.layout = tensor::WeightLayout::OutIn;
  return d;
}

nn::DecoderNames record_names() {
  nn::DecoderNames n;
  n.embed = "tok_embeddings";
  n.layers = "layers";
  n.attn_norm = "attention_norm";
  n.wq = "attention.wq";
  n.wk = "attention.wk";
  n.wv = "attention.wv";
  n.wo = "attention.wo";
  n.ffn_norm = "ffn_norm";
  n.gate = "feed_forward.swiglu.linear_inner";
  n.up = "feed_forward.swiglu.linear_outer";
  n.down = "feed_forward.w2";
  n.norm = "norm";
  n.head = "output";
  n.norm_param = "gamma";
  return n;
}

Result<Transformer> load_transformer(const TransformerConfig& config, const weights::WeightStore& store) {
  VELKOR_CHECK(config.validate());
  VELKOR_TRY(decoder, nn::make_decoder(decoder_config(config)));
  weights::RecordWalk walk;
  // The walk has to collect the decoder's records under their checkpoint names before apply can
  // match them to the store.
  nn::visit(walk, decoder, record_names());
  VELKOR_TRY(report, weights::apply(store, walk));
  (void)report;
  return Transformer{config, std::move(decoder)};
}

Result<std::vector<nn::KvCache>> new_kv_caches(const TransformerConfig& c, const tensor::Device& device) {
  // This decoder only supplies the layer count and head shapes; no weights are loaded into it.
  VELKOR_TRY(d, nn::make_decoder(decoder_config(c)));
  return nn::make_caches(d, 1, int64_t(c.max_seq_len), true, device);
}

uint64_t weight_bytes_per_token(const Transformer& m, uint64_t head_rows) {
  return nn::decoder_step_bytes(m.decoder, int64_t(head_rows));
}

Status transformer_forward(const Transformer& m, const uint32_t* ids, size_t s, std::vector<nn::KvCache>& caches,
                           nn::Rotary& rotary, const LogitRequest& req, std::vector<float>& logits) {
  const TransformerConfig& c = m.config;
  if (s == 0) return fail("no input ids");
  // The limit is the whole capacity, not the free space, because a full cache slides. All these
  // checks run before the decoder, so a rejected call leaves the caches unchanged.
  if (s > c.max_seq_len)
    return fail("input of {} tokens does not fit the key-value cache of {} positions", s, c.max_seq_len);
  if (caches.size() != c.n_layers) return fail("expected {} caches, got {}", c.n_layers, caches.size());
  // The range is half-open: row_end may equal vocab_size, while an empty range such as [5, 5) is
  // refused.
  if (req.row_end > c.vocab_size || req.row_begin >= req.row_end)
    return fail("invalid logit rows [{}, {})", req.row_begin, req.row_end);
  std::vector<int64_t> id(s);
  for (size_t t = 0; t < s; ++t) {
    if (ids[t] >= c.vocab_size) return fail("token id {} is outside the vocabulary of {} ids", ids[t], c.vocab_size);
    id[t] = ids[t];
  }
  // The input is created where the embedding weights live, so the lookup needs no transfer between
  // devices.
  const tensor::Device device = m.decoder.embed.weight.device();
  VELKOR_TRY(input, tensor::Tensor::from_i64(tensor::Shape{1, int64_t(s)}, id, device));
  VELKOR_TRY(out, nn::decoder_forward_ids(m.decoder, caches, rotary, input,
                                          {int64_t(req.row_begin), int64_t(req.row_end), req.all_positions}));
  // Replaces whatever the caller's vector held; on an earlier error return it keeps its old
  // contents.
  logits = out.to_f32_vector();
  return ok();
}

}  // namespace velkor::llama

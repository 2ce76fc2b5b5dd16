/*
 * Builds the condition record from a config, fills it from a weight file and turns lyric, timbre
 * and caption tensors into one packed sequence. The lyric encoder, timbre encoder and detokenizer
 * share one path: rotary tables for the sequence length, an input projection, a stack of pre-norm
 * layers, then a final RMS norm. encode_conditions runs the two encoders, projects the caption and
 * packs the three results in two steps. Construction sets sizes and options, and the visit
 * functions tie each tensor to its name in the file, so loading has to come before a forward call.
 */
#include "acestep/condition.h"

#include <algorithm>
#include <limits>

#include "acestep/qwen3.h"
#include "nn/attention.h"
#include "tensor/elementwise.h"
#include "tensor/shape_ops.h"

namespace velkor::acestep {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;

namespace {

// An index past the end of layer_types counts as full attention, so a short or empty list leaves
// the later layers without a window.
bool is_sliding_layer(const std::vector<std::string>& layer_types, uint64_t index) {
  return index < layer_types.size() && layer_types[index] == "sliding_attention";
}

// Indices start at 0 for each stack, so the lyric, timbre and detokenizer layers all read the same
// leading entries of layer_types.
std::vector<AceStepEncoderLayer> new_layers(const AceStepConfig& config, uint64_t count) {
  std::vector<AceStepEncoderLayer> layers;
  layers.reserve(count);
  for (uint64_t i = 0; i < count; ++i) layers.push_back(new_acestep_encoder_layer(config, i));
  return layers;
}

// The names given here are what the walk matches against the weight file; changing one makes the
// tensors below it come up as missing.
void visit_encoder_layer(weights::RecordWalk& w, AceStepEncoderLayer& l) {
  w.field("AceStepAttention", "self_attn", [&] { visit_attention(w, "ConditionRmsNorm", l.self_attn); });
  w.field("AceStepMlp", "mlp", [&] { visit_mlp(w, l.mlp); });
  visit_rms_norm(w, "ConditionRmsNorm", "input_layernorm", l.input_layernorm);
  visit_rms_norm(w, "ConditionRmsNorm", "post_attention_layernorm", l.post_attention_layernorm);
}

// The walk keeps pointers into these layers until the weights are applied, so the vector must not
// grow or move in between.
void visit_layers(weights::RecordWalk& w, std::vector<AceStepEncoderLayer>& layers) {
  w.list("Vec", "layers", layers.size(), [&](size_t i) { visit_encoder_layer(w, layers[i]); });
}

// The additive mask of one layer call: 0 where a key is visible, the lowest finite
// float elsewhere (a query with no visible key then averages all values, as the
// reference does). None when neither a padding mask nor a window applies.
Result<Tensor> encoder_mask(const AceStepEncoderLayer& layer, int64_t b, int64_t t, const Tensor& padding,
                            const tensor::Device& device) {
  // encoder_layer_forward handles a sliding layer without padding on its own, so from there this
  // either builds a padding mask or returns an undefined tensor.
  const bool sliding = layer.self_attn.use_sliding_window;
  if (!padding.defined() && !sliding) return Tensor();
  std::vector<int64_t> pad;
  if (padding.defined()) {
    if (padding.dtype() != DType::I64 && padding.dtype() != DType::I32)
      return fail("padding mask must materialize as i64");
    pad = padding.to_i64_vector();
    // The loop below reads pad[bi * t + k] up to index b * t - 1; a shorter mask would be read
    // past its end.
    if (int64_t(pad.size()) < b * t)
      return fail("padding mask holds {} elements, expected at least {}", pad.size(), b * t);
  }
  const int64_t w = layer.self_attn.sliding_window;
  // Every pair starts blocked and the loop opens the visible ones. The buffer grows with the
  // square of t, which is why the unpadded sliding case avoids it.
  std::vector<float> m(size_t(b * t * t), std::numeric_limits<float>::lowest());
  for (int64_t bi = 0; bi < b; ++bi)
    for (int64_t q = 0; q < t; ++q)
      for (int64_t k = 0; k < t; ++k) {
        // The window reaches w positions to both sides, ends included: with w = 2, query 5 sees
        // keys 3 to 7. Nothing here is causal.
        const bool in_window = !sliding || (q > k ? q - k : k - q) <= w;
        // Padding hides keys, not queries. With t = 3 and a mask of 1, 1, 0, key 2 is blocked in
        // all three rows, yet row 2 still gets an output from keys 0 and 1.
        const bool valid = pad.empty() || pad[size_t(bi * t + k)] != 0;
        if (in_window && valid) m[size_t((bi * t + q) * t + k)] = 0.0f;
      }
  // Axis 1 has size 1 so that the same mask broadcasts over all heads.
  return Tensor::from_f32(Shape{b, 1, t, t}, m, device);
}

// The raw padding mask goes to each layer, because windowed and full layers in one stack need
// different attention masks. An empty stack returns h unchanged.
Result<Tensor> run_layers(const std::vector<AceStepEncoderLayer>& layers, Tensor h,
                          const tensor::RotaryTables& tables, const Tensor& mask) {
  for (const auto& layer : layers) {
    VELKOR_TRY(next, encoder_layer_forward(layer, h, tables, mask));
    h = std::move(next);
  }
  return h;
}

}  // namespace

AceStepEncoderLayer new_acestep_encoder_layer(const AceStepConfig& c, uint64_t index) {
  AceStepEncoderLayer l;
  AceStepAttention& a = l.self_attn;
  a = new_attention(c.hidden_size, c.num_attention_heads, c.num_key_value_heads, c.head_dim, c.rms_norm_eps);
  a.use_sliding_window = is_sliding_layer(c.layer_types, index);
  // The flag decides whether a window applies, not the width; the 0 stored for a full-attention
  // layer is never used as a window.
  a.sliding_window = a.use_sliding_window ? int64_t(c.sliding_window) : 0;
  l.mlp = new_mlp(c.hidden_size, c.intermediate_size);
  l.input_layernorm = new_rms_norm(c.hidden_size, c.rms_norm_eps);
  l.post_attention_layernorm = new_rms_norm(c.hidden_size, c.rms_norm_eps);
  return l;
}

// Pre-norm residual block: x1 = hidden + attention(norm(hidden)), and the result is x1 +
// mlp(norm(x1)). The residual paths carry the values before normalisation.
Result<Tensor> encoder_layer_forward(const AceStepEncoderLayer& layer, const Tensor& hidden,
                                     const tensor::RotaryTables& tables, const Tensor& padding_mask) {
  if (hidden.rank() != 3) return fail("encoder layer: expected [B, T, hidden], got {}", hidden.shape().to_string());
  const AceStepAttention& a = layer.self_attn;
  const int64_t b = hidden.dim(0), t = hidden.dim(1);
  // Without padding a sliding layer's mask is a band the attention applies itself,
  // never stored as [b, 1, t, t].
  const bool band = !padding_mask.defined() && a.use_sliding_window;
  // Stays undefined on the band path, and also for a full-attention layer without padding, where
  // every key is visible.
  Tensor mask;
  if (!band) {
    VELKOR_TRY(m, encoder_mask(layer, b, t, padding_mask, hidden.device()));
    mask = std::move(m);
  }
  VELKOR_TRY(h, rms_norm_forward(layer.input_layernorm, hidden));
  VELKOR_TRY(q, project_heads(a.q_proj, &a.q_norm, h, a.num_attention_heads, a.head_dim, &tables));
  VELKOR_TRY(k, project_heads(a.k_proj, &a.k_norm, h, a.num_key_value_heads, a.head_dim, &tables));
  // Values get neither a norm nor a rotation: position affects which keys are weighted, not the
  // content that is summed.
  VELKOR_TRY(v, project_heads(a.v_proj, nullptr, h, a.num_key_value_heads, a.head_dim, nullptr));
  // Drops the normalised input before attention needs memory of its own; q, k and v are all that
  // is needed from here on.
  h = Tensor();
  Tensor o;
  if (band) {
    VELKOR_TRY(att, nn::grouped_query_attention(q, k, v, {nn::MaskKind::Band, a.sliding_window}, 0, a.softmax_scale));
    VELKOR_TRY(projected, merge_heads_and_project(a, att));
    o = std::move(projected);
  } else {
    VELKOR_TRY(projected, attend_and_project(a, q, k, v, mask));
    o = std::move(projected);
  }
  // Makes a new tensor and leaves the caller's hidden untouched. That is what allows the MLP
  // output to be added into x1 in place below.
  VELKOR_TRY(x1, tensor::add(hidden, o));
  o = Tensor();
  VELKOR_TRY(h2, rms_norm_forward(layer.post_attention_layernorm, x1));
  VELKOR_TRY(m, mlp_forward(layer.mlp, h2));
  VELKOR_CHECK(tensor::add_into(x1, m));
  return x1;
}

// Sets sizes and options from the config. special_tokens stays undefined until weights are loaded,
// so detokenizer_forward cannot run on a freshly built record.
AceStepCondition new_acestep_condition(const AceStepConfig& c) {
  AceStepCondition out;
  out.text_projector = new_linear(c.text_hidden_dim, c.hidden_size, false);

  LyricEncoder& ly = out.lyric_encoder;
  ly.embed_tokens = new_linear(c.text_hidden_dim, c.hidden_size, true);
  ly.layers = new_layers(c, c.num_lyric_encoder_hidden_layers);
  ly.norm = new_rms_norm(c.hidden_size, c.rms_norm_eps);
  ly.head_dim = c.head_dim;
  ly.rope_theta = c.rope_theta;

  TimbreEncoder& ti = out.timbre_encoder;
  ti.embed_tokens = new_linear(c.audio_acoustic_hidden_dim, c.hidden_size, true);
  ti.layers = new_layers(c, c.num_timbre_encoder_hidden_layers);
  ti.norm = new_rms_norm(c.hidden_size, c.rms_norm_eps);
  ti.head_dim = c.head_dim;
  ti.rope_theta = c.rope_theta;

  AudioTokenDetokenizer& de = out.detokenizer;
  // Codes arrive already at the model width, so this maps hidden to hidden; only proj_out changes
  // to the acoustic width.
  de.embed_tokens = new_linear(c.hidden_size, c.hidden_size, true);
  de.layers = new_layers(c, c.num_attention_pooler_hidden_layers);
  de.norm = new_rms_norm(c.hidden_size, c.rms_norm_eps);
  de.proj_out = new_linear(c.hidden_size, c.audio_acoustic_hidden_dim, true);
  // The pool and hidden sizes are kept because visit_acestep_condition derives the expected shape
  // of special_tokens from them.
  de.pool_window_size = c.pool_window_size;
  de.hidden_size = c.hidden_size;
  de.head_dim = c.head_dim;
  de.rope_theta = c.rope_theta;
  de.audio_acoustic_hidden_dim = c.audio_acoustic_hidden_dim;

  out.quantizer.project_in = new_linear(c.hidden_size, kFsqDim, true);
  out.quantizer.project_out = new_linear(kFsqDim, c.hidden_size, true);
  return out;
}

// Registers destinations inside c without reading any file. The walk then points into c, so c must
// stay in place until the weights have been applied.
void visit_acestep_condition(weights::RecordWalk& w, AceStepCondition& c) {
  visit_linear(w, "text_projector", c.text_projector);
  w.field("LyricEncoder", "lyric_encoder", [&] {
    visit_linear(w, "embed_tokens", c.lyric_encoder.embed_tokens);
    visit_layers(w, c.lyric_encoder.layers);
    visit_rms_norm(w, "ConditionRmsNorm", "norm", c.lyric_encoder.norm);
  });
  w.field("TimbreEncoder", "timbre_encoder", [&] {
    visit_linear(w, "embed_tokens", c.timbre_encoder.embed_tokens);
    visit_layers(w, c.timbre_encoder.layers);
    visit_rms_norm(w, "ConditionRmsNorm", "norm", c.timbre_encoder.norm);
  });
  w.field("AudioTokenDetokenizer", "detokenizer", [&] {
    AudioTokenDetokenizer& d = c.detokenizer;
    visit_linear(w, "embed_tokens", d.embed_tokens);
    // A plain tensor rather than a linear or norm record, so its shape is spelled out here: one
    // row for each slot of the pool window.
    visit_param(w, "AudioTokenDetokenizer", "special_tokens", {1, d.pool_window_size, d.hidden_size},
                d.special_tokens);
    visit_layers(w, d.layers);
    visit_rms_norm(w, "ConditionRmsNorm", "norm", d.norm);
    visit_linear(w, "proj_out", d.proj_out);
  });
  w.field("ResidualFsq", "quantizer", [&] {
    visit_linear(w, "project_in", c.quantizer.project_in);
    visit_linear(w, "project_out", c.quantizer.project_out);
  });
}

// The walk lives only for this call, so its pointers into c do not outlast the load.
Status load_acestep_condition_weights(AceStepCondition& c, const std::string& path) {
  weights::RecordWalk walk;
  visit_acestep_condition(walk, c);
  auto applied = apply_weight_file(path, walk);
  if (!applied)
    return fail(weights::store_error_context(std::move(applied).error(),
                                             fmt::format("failed to load condition weights from {}", path)));
  return ok();
}

// The tables must cover exactly the T positions of this input, so they are rebuilt on each call
// and shared by all layers. An undefined mask means that no position is padding.
Result<Tensor> lyric_encoder_forward(const LyricEncoder& e, const Tensor& embeddings, const Tensor& mask) {
  if (embeddings.rank() != 3) return fail("lyric encoder: expected [B, T, width], got {}", embeddings.shape().to_string());
  VELKOR_TRY(tables, rope_tables(embeddings.dim(1), e.head_dim, e.rope_theta, embeddings.device()));
  VELKOR_TRY(h, linear_forward(e.embed_tokens, embeddings));
  VELKOR_TRY(out, run_layers(e.layers, std::move(h), tables, mask));
  return rms_norm_forward(e.norm, out);
}

// No padding mask is passed, so each frame counts as real. Position 0 gathers from the other
// frames through attention and is then kept alone as the summary of the clip.
Result<Tensor> timbre_encoder_forward(const TimbreEncoder& e, const Tensor& latent) {
  if (latent.rank() != 3) return fail("timbre encoder: expected [B, F, C], got {}", latent.shape().to_string());
  VELKOR_TRY(tables, rope_tables(latent.dim(1), e.head_dim, e.rope_theta, latent.device()));
  VELKOR_TRY(h, linear_forward(e.embed_tokens, latent));
  VELKOR_TRY(out, run_layers(e.layers, std::move(h), tables, Tensor()));
  VELKOR_TRY(normed, rms_norm_forward(e.norm, out));
  VELKOR_TRY(first, tensor::slice(normed, 1, 0, 1));
  // Cuts the feature axis to the norm's width, which is the whole axis for a record built by
  // new_acestep_condition.
  return tensor::slice(first, 2, 0, e.norm.width);
}

Result<Tensor> detokenizer_forward(const AudioTokenDetokenizer& d, const Tensor& z) {
  if (z.rank() != 3) return fail("detokenizer: expected [B, P, D], got {}", z.shape().to_string());
  const int64_t b = z.dim(0), p = z.dim(1), pool = int64_t(d.pool_window_size);
  // A zero window would leave no slots to expand a code into.
  if (pool == 0) return fail("detokenizer: pool_window_size is 0");
  // Tables span one pool window, not the whole output, so positions restart at 0 for each code.
  VELKOR_TRY(tables, rope_tables(pool, d.head_dim, d.rope_theta, z.device()));
  VELKOR_TRY(h, linear_forward(d.embed_tokens, z));
  const int64_t width = h.dim(2);
  VELKOR_TRY(h4, tensor::unsqueeze(h, 2));
  // Copies each code into all of its slots: [b, p, width] has become [b, p, 1, width] and now
  // turns into [b, p, pool, width].
  VELKOR_TRY(rep, tensor::repeat(h4, 2, pool));
  // As [1, 1, pool, hidden] the special tokens broadcast over batch and codes, giving slot i the
  // same offset in every code. This makes the otherwise identical copies differ.
  VELKOR_TRY(special, tensor::unsqueeze(d.special_tokens, 1));
  VELKOR_TRY(slots, tensor::add(rep, special));
  rep = Tensor();
  // Every code is a sequence of its own: attention never crosses codes.
  VELKOR_TRY(seqs, slots.reshape(Shape{b * p, pool, width}));
  VELKOR_TRY(out, run_layers(d.layers, std::move(seqs), tables, Tensor()));
  VELKOR_TRY(normed, rms_norm_forward(d.norm, out));
  VELKOR_TRY(proj, linear_forward(d.proj_out, normed));
  // Joins the windows again in code order. With b = 2, p = 10 and pool = 5, the layers saw 20
  // sequences of 5, and the result is [2, 50, C].
  return proj.reshape(Shape{b, p * pool, proj.dim(2)});
}

Result<std::pair<Tensor, Tensor>> pack_sequences(const Tensor& hidden1, const Tensor& hidden2, const Tensor& mask1,
                                                 const Tensor& mask2) {
  if (hidden1.rank() < 3 || hidden2.rank() < 3) return fail("pack_sequences: inputs must have rank 3 or more");
  const int64_t b = hidden1.dim(0), t1 = hidden1.dim(1), d = hidden1.dim(2), t2 = hidden2.dim(1);
  if (hidden2.dim(0) != b || hidden2.dim(2) != d)
    return fail("pack_sequences: second sequence {} does not match the first {}", hidden2.shape().to_string(),
                hidden1.shape().to_string());
  if (!tensor::is_float(hidden1.dtype())) return fail("hidden1 must materialize as f32");
  if (!tensor::is_float(hidden2.dtype())) return fail("hidden2 must materialize as f32");
  if (mask1.dtype() != DType::I64 && mask1.dtype() != DType::I32) return fail("mask1 must materialize as i64");
  if (mask2.dtype() != DType::I64 && mask2.dtype() != DType::I32) return fail("mask2 must materialize as i64");
  // Packing runs on host memory: inputs are copied out as f32 and i64, and the results are placed
  // on hidden1's device.
  const std::vector<float> h1 = hidden1.to_f32_vector();
  const std::vector<float> h2 = hidden2.to_f32_vector();
  const std::vector<int64_t> m1 = mask1.to_i64_vector();
  const std::vector<int64_t> m2 = mask2.to_i64_vector();
  if (int64_t(m1.size()) < b * t1 || int64_t(m2.size()) < b * t2)
    return fail("pack_sequences: masks hold {} and {} elements, expected {} and {}", m1.size(), m2.size(), b * t1,
                b * t2);
  // Rows of hidden1 beyond its third dimension are flattened into D.
  const int64_t row1 = int64_t(h1.size()) / std::max<int64_t>(1, b * t1);
  // The lower bound of 1 avoids dividing by zero for an empty batch or sequence, whose row size
  // then comes out as 0.
  const int64_t row2 = int64_t(h2.size()) / std::max<int64_t>(1, b * t2);
  if (row1 != row2) return fail("pack_sequences: feature sizes {} and {} differ", row1, row2);
  const int64_t t = t1 + t2;
  std::vector<float> out(size_t(b * t * row1));
  std::vector<int64_t> mask(size_t(b * t));
  // Reused for each batch row; the two loops below overwrite all t1 + t2 entries.
  std::vector<std::pair<int64_t, int64_t>> order(static_cast<size_t>(t));
  for (int64_t bi = 0; bi < b; ++bi) {
    for (int64_t i = 0; i < t1; ++i) order[size_t(i)] = {m1[size_t(bi * t1 + i)], i};
    for (int64_t j = 0; j < t2; ++j) order[size_t(t1 + j)] = {m2[size_t(bi * t2 + j)], t1 + j};
    // Compares mask values only, and stability keeps equal entries in their original order, first
    // sequence before second. With masks 1, 1, 0 and 1, the order becomes 0, 1, 3, 2 and the new
    // mask 1, 1, 1, 0.
    std::stable_sort(order.begin(), order.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    int64_t valid = 0;
    // After the descending sort the positive entries form a prefix, so their count is enough to
    // write the new mask as ones followed by zeros.
    for (const auto& e : order) valid += e.first > 0 ? 1 : 0;
    for (int64_t pos = 0; pos < t; ++pos) {
      const int64_t s = order[size_t(pos)].second;
      // Indices from t1 upward belong to the second sequence. Using row1 for both is valid because
      // the row sizes were found equal above.
      const float* src = s < t1 ? h1.data() + (bi * t1 + s) * row1 : h2.data() + (bi * t2 + (s - t1)) * row1;
      // Masked rows are copied too, with their values kept; they only move to the tail.
      std::copy(src, src + row1, out.data() + (bi * t + pos) * row1);
      mask[size_t(bi * t + pos)] = pos < valid ? 1 : 0;
    }
  }
  // Keeps any dimensions of hidden1 after the third; only the sequence length changes.
  std::vector<int64_t> dims = hidden1.shape().to_vector();
  dims[1] = t;
  VELKOR_TRY(hidden, Tensor::from_f32(Shape(std::span<const int64_t>(dims)), out, hidden1.device()));
  VELKOR_TRY(m, Tensor::from_i64(Shape{b, t}, mask, hidden1.device()));
  return std::pair<Tensor, Tensor>{std::move(hidden), std::move(m)};
}

Result<Tensor> encode_conditions(const AceStepCondition& c, const Tensor& caption_hidden,
                                 const Tensor& lyric_embeddings, const Tensor& lyric_mask,
                                 const Tensor& timbre_latent) {
  VELKOR_TRY(lyric, lyric_encoder_forward(c.lyric_encoder, lyric_embeddings, lyric_mask));
  VELKOR_TRY(timbre, timbre_encoder_forward(c.timbre_encoder, timbre_latent));
  VELKOR_TRY(text, linear_forward(c.text_projector, caption_hidden));
  const int64_t b = caption_hidden.dim(0), l = caption_hidden.dim(1);
  // The timbre is a single position and the caption comes without a mask, so both count as fully
  // valid.
  VELKOR_TRY(timbre_mask, Tensor::full(DType::I64, Shape{b, 1}, 1.0, caption_hidden.device()));
  VELKOR_TRY(text_mask, Tensor::full(DType::I64, Shape{b, l}, 1.0, caption_hidden.device()));
  // Packing twice moves lyric padding behind everything valid. With lyric mask 1, 1, 0, 0 and
  // three caption tokens, the first pass gives l0 l1 timbre l2 l3, the second l0 l1 timbre c0 c1
  // c2 l2 l3.
  VELKOR_TRY(first, pack_sequences(lyric, timbre, lyric_mask, timbre_mask));
  VELKOR_TRY(second, pack_sequences(first.first, text, first.second, text_mask));
  return std::move(second.first);
}

Result<Tensor> AceStepCondition::encode(const Tensor& caption_hidden, const Tensor& lyric_embeddings,
                                        const Tensor& lyric_mask, const Tensor& timbre_latent) const {
  return encode_conditions(*this, caption_hidden, lyric_embeddings, lyric_mask, timbre_latent);
}

}  // namespace velkor::acestep

/*
 * Builds, loads and runs a transformer that maps a latent, its context and a time to a velocity of
 * the latent's shape. new_acestep_dit fixes the sizes from the configuration, visit_acestep_dit
 * ties parameter names and shapes to the tensors, and load_acestep_dit fills them from the store
 * through that walk. build_cross_attention_cache has to run before dit_forward, which takes its
 * per-layer keys and values as input. The cache depends on the encoder sequence and not on the
 * time, so one cache can serve all steps of a sampling run. dit_forward keeps no state between
 * calls.
 */
#include "acestep/dit.h"

#include <cmath>

#include "acestep/qwen3.h"
#include "nn/adaln.h"
#include "nn/attention.h"
#include "tensor/conv.h"
#include "tensor/elementwise.h"
#include "tensor/shape_ops.h"
#include "weights/tensor_convert.h"

namespace velkor::acestep {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;

namespace {

TimestepEmbedding new_timestep_embedding(uint64_t hidden) {
  TimestepEmbedding e;
  e.linear_1 = new_linear(uint64_t(kTimestepFrequencies), hidden, true);
  e.linear_2 = new_linear(hidden, hidden, true);
  // Six vectors of the hidden width come out at once: shift, scale and gate for self-attention,
  // then the same for the MLP. With hidden 4 the output is 24 wide and is later reshaped to [1, 6,
  // 4].
  e.time_proj = new_linear(hidden, 6 * hidden, true);
  e.hidden_size = int64_t(hidden);
  return e;
}

AceStepAttention new_dit_attention(const AceStepConfig& c) {
  return new_attention(c.hidden_size, c.num_attention_heads, c.num_key_value_heads, c.head_dim, c.rms_norm_eps);
}

// A layer past the end of layer_types, or with another type name, gets full attention. With two
// entries, layer 2 is not sliding whatever the entries say.
bool is_sliding(const AceStepConfig& c, uint64_t i) {
  return i < c.layer_types.size() && c.layer_types[i] == "sliding_attention";
}

void visit_conv_transpose(weights::RecordWalk& w, std::string_view record_name, std::string_view name,
                          Conv1dParams& p) {
  w.field(record_name, name, [&] {
    const uint64_t a = uint64_t(p.in_channels);
    const uint64_t b = uint64_t(p.out_channels);
    // The input channels come first here, the reverse of a linear weight's [out, in]. Hidden 8, 4
    // output channels and patch 2 give a weight of {8, 4, 2} and a bias of {4}.
    w.param(record_name, "weight", {{a, b, uint64_t(p.kernel)}, weights::kFloatTypes}, weights::tensor_sink(&p.weight));
    w.param(record_name, "bias", {{uint64_t(p.out_channels)}, weights::kFloatTypes}, weights::tensor_sink(&p.bias));
  });
}

void visit_timestep(weights::RecordWalk& w, std::string_view name, TimestepEmbedding& e) {
  w.field("TimestepEmbedding", name, [&] {
    visit_linear(w, "linear_1", e.linear_1);
    visit_linear(w, "linear_2", e.linear_2);
    visit_linear(w, "time_proj", e.time_proj);
  });
}

}  // namespace

AceStepDiT new_acestep_dit(const AceStepConfig& c) {
  AceStepDiT d;
  d.hidden_size = int64_t(c.hidden_size);
  d.in_channels = int64_t(c.in_channels);
  d.out_channels = int64_t(c.audio_acoustic_hidden_dim);
  d.head_dim = c.head_dim;
  d.rope_theta = c.rope_theta;
  d.sliding_window = int64_t(c.sliding_window);
  d.patch_size = int64_t(c.patch_size);
  d.proj_in.in_channels = int64_t(c.in_channels);
  d.proj_in.out_channels = int64_t(c.hidden_size);
  // Kernel and stride are equal, so patches do not overlap and the length is divided by
  // patch_size: 6 frames with patch 2 become 3 tokens.
  d.proj_in.kernel = int64_t(c.patch_size);
  d.proj_in.options.stride = int64_t(c.patch_size);
  d.proj_in.options.channels_last = true;
  d.time_embed = new_timestep_embedding(c.hidden_size);
  d.time_embed_r = new_timestep_embedding(c.hidden_size);
  d.condition_embedder = new_linear(c.hidden_size, c.hidden_size, true);
  d.layers.reserve(size_t(c.num_hidden_layers));
  for (uint64_t i = 0; i < c.num_hidden_layers; ++i) {
    AceStepDiTLayer l;
    l.self_attn_norm = new_rms_norm(c.hidden_size, c.rms_norm_eps);
    l.self_attn = new_dit_attention(c);
    l.cross_attn_norm = new_rms_norm(c.hidden_size, c.rms_norm_eps);
    l.cross_attn = new_dit_attention(c);
    l.mlp_norm = new_rms_norm(c.hidden_size, c.rms_norm_eps);
    l.mlp = new_mlp(c.hidden_size, c.intermediate_size);
    // dit_forward reads this flag on the layer, not the field of the same name inside
    // AceStepAttention. It affects self-attention only; cross-attention has no window.
    l.use_sliding_window = is_sliding(c, i);
    d.has_sliding_layers = d.has_sliding_layers || l.use_sliding_window;
    d.layers.push_back(std::move(l));
  }
  d.norm_out = new_rms_norm(c.hidden_size, c.rms_norm_eps);
  // Positional initialization: input channels, output channels, kernel, then the empty weight and
  // bias. The record has no stride, so dit_forward sets it to patch_size when it unpatches.
  d.proj_out = Conv1dParams{int64_t(c.hidden_size), int64_t(c.audio_acoustic_hidden_dim), int64_t(c.patch_size), {}, {}};
  return d;
}

// The names and their nesting have to match the weight file, and the shapes come from the sizes
// set in new_acestep_dit, so a new parameter needs a change in both functions. The nesting also
// keeps the layers' scale_shift_table apart from the model's own table of that name.
void visit_acestep_dit(weights::RecordWalk& w, AceStepDiT& d) {
  w.field("PatchEmbed", "proj_in", [&] { w.field("Conv1d", "conv", [&] { nn::visit_conv1d_record(w, d.proj_in); }); });
  visit_timestep(w, "time_embed", d.time_embed);
  visit_timestep(w, "time_embed_r", d.time_embed_r);
  visit_linear(w, "condition_embedder", d.condition_embedder);
  w.list("Vec", "layers", d.layers.size(), [&](size_t i) {
    AceStepDiTLayer& l = d.layers[i];
    visit_rms_norm(w, "Qwen3RmsNorm", "self_attn_norm", l.self_attn_norm);
    w.field("AceStepAttention", "self_attn", [&] { visit_attention(w, "Qwen3RmsNorm", l.self_attn); });
    visit_rms_norm(w, "Qwen3RmsNorm", "cross_attn_norm", l.cross_attn_norm);
    w.field("AceStepAttention", "cross_attn", [&] { visit_attention(w, "Qwen3RmsNorm", l.cross_attn); });
    visit_rms_norm(w, "Qwen3RmsNorm", "mlp_norm", l.mlp_norm);
    w.field("AceStepMlp", "mlp", [&] { visit_mlp(w, l.mlp); });
    visit_param(w, "AceStepDiTLayer", "scale_shift_table", {1, 6, uint64_t(d.hidden_size)}, l.scale_shift_table);
  });
  visit_rms_norm(w, "Qwen3RmsNorm", "norm_out", d.norm_out);
  w.field("PatchUnembed", "proj_out", [&] { visit_conv_transpose(w, "ConvTranspose1d", "conv", d.proj_out); });
  visit_param(w, "AceStepDiT", "scale_shift_table", {1, 2, uint64_t(d.hidden_size)}, d.scale_shift_table);
}

Result<AceStepDiT> load_acestep_dit(const AceStepConfig& config, const std::string& path) {
  const std::string context = fmt::format("failed to load AceStep DiT weights from {}", path);
  AceStepDiT dit = new_acestep_dit(config);
  auto store = weights::WeightStore::open_burnpack(path);
  if (!store) return fail(weights::store_error_context(std::move(store).error(), context));
  weights::RecordWalk walk;
  // The walk holds pointers to the tensors inside dit, and apply writes through them. Between the
  // two calls dit must not be moved and its layers vector must not grow.
  visit_acestep_dit(walk, dit);
  auto applied = weights::apply(*store, walk);
  if (!applied) return fail(weights::store_error_context(std::move(applied).error(), context));
  return dit;
}

// Returns the embedding and its six-part projection for a single time, as a batch of one. The
// frequency factors fall from 1 at i = 0 to about 0.000107 at i = 127, with cosines in the first
// 128 features and sines in the last 128. At t = 0.5 the scaled time is 500, so feature 0 is
// cos(500) and feature 128 is sin(500).
Result<std::pair<Tensor, Tensor>> timestep_embedding(const TimestepEmbedding& e, float t) {
  const float scaled = t * 1000.0f;
  constexpr int64_t half = kTimestepFrequencies / 2;
  std::vector<float> features(static_cast<size_t>(kTimestepFrequencies));
  for (int64_t i = 0; i < half; ++i) {
    const float f = std::exp((float(i) * -9.2103405f) / float(half));
    const float arg = f * scaled;
    features[size_t(i)] = std::cos(arg);
    features[size_t(half + i)] = std::sin(arg);
  }
  VELKOR_TRY(x, Tensor::from_f32(Shape{1, kTimestepFrequencies}, features, e.linear_1.weight.device()));
  VELKOR_TRY(h1, linear_forward(e.linear_1, x));
  VELKOR_TRY(a1, tensor::silu(h1));
  VELKOR_TRY(emb, linear_forward(e.linear_2, a1));
  // This activation feeds time_proj only; the caller gets emb without it, for the modulation of
  // the output.
  VELKOR_TRY(a2, tensor::silu(emb));
  VELKOR_TRY(proj, linear_forward(e.time_proj, a2));
  VELKOR_TRY(proj3, proj.reshape(Shape{1, 6, e.hidden_size}));
  return std::pair<Tensor, Tensor>{std::move(emb), std::move(proj3)};
}

// The condition goes through condition_embedder once and then through the key and value
// projections of each layer. Entry j belongs to layer j, so the order of the layers must not
// change afterwards. A new encoder sequence needs a new cache.
Result<CrossAttentionCache> build_cross_attention_cache(const AceStepDiT& dit, const Tensor& encoder_hidden) {
  if (encoder_hidden.rank() != 3)
    return fail("cross-attention cache: expected [B, L, hidden], got {}", encoder_hidden.shape().to_string());
  VELKOR_TRY(e, linear_forward(dit.condition_embedder, encoder_hidden));
  CrossAttentionCache cache;
  cache.keys.reserve(dit.layers.size());
  cache.values.reserve(dit.layers.size());
  for (const AceStepDiTLayer& l : dit.layers) {
    const AceStepAttention& a = l.cross_attn;
    // Keys are normalized and values are not. Neither is rotated, in line with the cross-attention
    // queries in dit_forward, which also pass no rotary tables.
    VELKOR_TRY(k, project_heads(a.k_proj, &a.k_norm, e, a.num_key_value_heads, a.head_dim, nullptr));
    VELKOR_TRY(v, project_heads(a.v_proj, nullptr, e, a.num_key_value_heads, a.head_dim, nullptr));
    cache.keys.push_back(std::move(k));
    cache.values.push_back(std::move(v));
  }
  return cache;
}

Result<Tensor> dit_forward(const AceStepDiT& dit, const Tensor& x, float t, const Tensor& context,
                           const CrossAttentionCache& cache) {
  // Comes first because patch is a divisor in the padding step below.
  if (dit.patch_size < 1) return fail("DiT patch_size must be at least 1");
  // Query heads share key-value heads in equal groups: 8 and 2 give groups of 4, while 8 and 3 are
  // refused. The test for zero stands before the modulo to avoid a division by zero.
  for (const AceStepDiTLayer& l : dit.layers)
    for (const AceStepAttention* a : {&l.self_attn, &l.cross_attn})
      if (a->num_key_value_heads == 0 || a->num_attention_heads % a->num_key_value_heads != 0)
        return fail("DiT attention: {} query heads do not share {} key-value heads", a->num_attention_heads,
                    a->num_key_value_heads);
  if (x.rank() != 3 || context.rank() != 3 || context.dim(0) != x.dim(0) || context.dim(1) != x.dim(1))
    return fail("DiT input {} does not match its context {}", x.shape().to_string(), context.shape().to_string());
  // Extra cache entries are accepted and ignored; too few would index past the end in the layer
  // loop.
  if (cache.keys.size() < dit.layers.size() || cache.values.size() < dit.layers.size())
    return fail("cross-attention cache holds {} layers, the DiT has {}", std::min(cache.keys.size(), cache.values.size()),
                dit.layers.size());
  const int64_t b = x.dim(0), t_len = x.dim(1), patch = dit.patch_size;
  const Tensor parts[] = {context, x};
  // The context channels come before the latent's. Swapping them would keep the shape and pass the
  // channel check below, yet feed the wrong channels to the convolution weights. With C = 4 the
  // context brings 8 and the latent 4, so in_channels has to be 12.
  VELKOR_TRY(h0, tensor::concat(parts, 2));
  if (h0.dim(2) != dit.in_channels)
    return fail("Number of channels in input tensor and input channels of convolution must be equal.");
  // Pads the end of the sequence to a whole number of patches; without this the last frames would
  // not fill a patch. With 7 frames and patch 2, one frame is added and 4 tokens result. The final
  // slice removes it again.
  if (t_len % patch != 0) {
    VELKOR_TRY(padded, tensor::pad(h0, 1, 0, patch - t_len % patch));
    h0 = std::move(padded);
  }
  VELKOR_TRY(h, dit.proj_in.forward(h0));
  h0 = Tensor();
  const int64_t s = h.dim(1);

  // Sized by the number of tokens after patching, not by the number of frames.
  VELKOR_TRY(tables, rope_tables(s, dit.head_dim, dit.rope_theta, h.device()));
  // Sliding layers see the keys within the window on both sides: a band, never
  // stored as an [s, s] mask.
  const nn::AttentionMask full{nn::MaskKind::Full, 0}, band{nn::MaskKind::Band, dit.sliding_window};

  VELKOR_TRY(te1, timestep_embedding(dit.time_embed, t));
  // The second embedding is taken at time zero whatever t is. All its sines are 0 and its cosines
  // 1, so for given weights it adds the same offset in each call.
  VELKOR_TRY(te2, timestep_embedding(dit.time_embed_r, 0.0f));
  VELKOR_TRY(temb, tensor::add(te1.first, te2.first));
  VELKOR_TRY(tproj, tensor::add(te1.second, te2.second));

  for (size_t j = 0; j < dit.layers.size(); ++j) {
    const AceStepDiTLayer& l = dit.layers[j];
    VELKOR_TRY(table, l.scale_shift_table.reshape(Shape{6, dit.hidden_size}));
    VELKOR_TRY(pieces, nn::split_modulation(table, tproj));
    // The piece order is fixed by the stored table and by time_proj: shift, scale, gate for
    // attention, then for the MLP. modulate takes the scale before the shift, so the arguments
    // below are in the other order.
    const Tensor &shift_msa = pieces[0], &scale_msa = pieces[1], &gate_msa = pieces[2];
    const Tensor &shift_mlp = pieces[3], &scale_mlp = pieces[4], &gate_mlp = pieces[5];

    {  // self-attention
      const AceStepAttention& a = l.self_attn;
      VELKOR_TRY(normed, rms_norm_forward(l.self_attn_norm, h));
      VELKOR_TRY(n, nn::modulate(normed, scale_msa, shift_msa));
      // Intermediate tensors are let go as soon as they are used, here and below, so that fewer of
      // them are held at the same time.
      normed = Tensor();
      VELKOR_TRY(q, project_heads(a.q_proj, &a.q_norm, n, a.num_attention_heads, a.head_dim, &tables));
      VELKOR_TRY(k, project_heads(a.k_proj, &a.k_norm, n, a.num_key_value_heads, a.head_dim, &tables));
      // Positions act through queries and keys alone; values get neither the norm nor the
      // rotation.
      VELKOR_TRY(v, project_heads(a.v_proj, nullptr, n, a.num_key_value_heads, a.head_dim, nullptr));
      n = Tensor();
      VELKOR_TRY(o, nn::grouped_query_attention(q, k, v, l.use_sliding_window ? band : full, 0, a.softmax_scale));
      VELKOR_TRY(proj, merge_heads_and_project(a, o));
      // The residual starts from h as it was before the norm and modulation; the gate applies to
      // the attention output only.
      VELKOR_TRY(next, nn::gated_residual(h, gate_msa, proj));
      h = std::move(next);
    }
    {  // cross-attention, unmodulated and ungated
      const AceStepAttention& a = l.cross_attn;
      VELKOR_TRY(c, rms_norm_forward(l.cross_attn_norm, h));
      VELKOR_TRY(q, project_heads(a.q_proj, &a.q_norm, c, a.num_attention_heads, a.head_dim, nullptr));
      c = Tensor();
      // The mask is an empty tensor, so no condition position is left out here.
      VELKOR_TRY(o, scaled_dot_product_attention(q, cache.keys[j], cache.values[j], Tensor(), a.softmax_scale));
      VELKOR_TRY(proj, merge_heads_and_project(a, o));
      // Adds in place, which is possible because the queries have already been computed from the
      // old h.
      VELKOR_CHECK(tensor::add_into(h, proj));
    }
    {  // MLP
      VELKOR_TRY(normed, rms_norm_forward(l.mlp_norm, h));
      VELKOR_TRY(m, nn::modulate(normed, scale_mlp, shift_mlp));
      normed = Tensor();
      VELKOR_TRY(y, mlp_forward(l.mlp, m));
      VELKOR_TRY(next, nn::gated_residual(h, gate_mlp, y));
      h = std::move(next);
    }
  }

  // The embedding becomes [1, 1, hidden], so the same vector goes to both rows of the output
  // table. The layers differ in this: tproj has a separate row for each of their six pieces.
  VELKOR_TRY(temb3, tensor::unsqueeze(temb, 1));
  VELKOR_TRY(out_table, dit.scale_shift_table.reshape(Shape{2, dit.hidden_size}));
  VELKOR_TRY(out_mod, nn::split_modulation(out_table, temb3));
  const Tensor &shift = out_mod[0], &scale = out_mod[1];
  VELKOR_TRY(normed, rms_norm_forward(dit.norm_out, h));
  h = Tensor();
  VELKOR_TRY(y, nn::modulate(normed, scale, shift));
  normed = Tensor();
  // conv_transpose1d takes channels before length, while proj_in was set up for channels last, so
  // only this end needs the swap and the swap back.
  VELKOR_TRY(yt, tensor::transpose(y, 1, 2));
  y = Tensor();
  tensor::ConvTranspose1dOptions unpatch;
  unpatch.stride = patch;
  // With stride equal to kernel, s tokens become s · patch frames: 4 tokens with patch 2 give 8.
  VELKOR_TRY(out, tensor::conv_transpose1d(yt, dit.proj_out.weight, dit.proj_out.bias, unpatch));
  VELKOR_TRY(outt, tensor::transpose(out, 1, 2));
  (void)b;
  // Cuts the frames added by padding, so the result has the input's length: 8 frames go back to 7
  // in the example above. Without padding the slice covers the whole length.
  return tensor::slice(outt, 1, 0, t_len);
}

}  // namespace velkor::acestep

/*
 * Describes the model's tensors, loads them from a burnpack file and places them on a device.
 * Loading first builds an unfilled model from the configured sizes, then walks it to pair each
 * stored tensor path with its destination, and lets the weight store fill those destinations. The
 * audio embeddings take a separate route: they are fetched before the walk is applied, and checked
 * for shape and attached after it. On the CPU the weights stay where loading left them; for
 * another device they are moved at the end.
 */
#include "heartmula/model.h"

#include "shell/text.h"
#include "weights/tensor_convert.h"

namespace velkor::heartmula {

namespace {

using weights::kFloatTypes;
using weights::ParamSpec;
using weights::RecordWalk;

// For sizes that are not negative; -1 would turn into the largest uint64_t.
uint64_t u(int64_t v) { return static_cast<uint64_t>(v); }

// For error messages: {80, 16} gives "[80, 16]", and no dimensions give "[]".
std::string shape_text(const std::vector<uint64_t>& dims) {
  std::string out = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(dims[i]);
  }
  return out + "]";
}

// The checkpoint's names for the pieces of a transformer.
nn::DecoderNames heartmula_names() {
  nn::DecoderNames n;
  n.layers = "layers";
  n.attn_norm = "sa_norm";
  n.wq = "attn.q_proj";
  n.wk = "attn.k_proj";
  n.wv = "attn.v_proj";
  n.wo = "attn.output_proj";
  n.ffn_norm = "mlp_norm";
  // The numbers do not follow the field order: w3 is the up projection and w2 the down projection.
  n.gate = "mlp.w1";
  n.up = "mlp.w3";
  n.down = "mlp.w2";
  n.norm = "norm";
  n.norm_param = "scale";
  return n;
}

}  // namespace

// Combines the sizes both transformers share (hidden width, norm epsilon) with those of one of
// them (layers, heads, MLP width).
nn::DecoderConfig heartmula_decoder_config(const HeartmulaConfig& config, const HeartmulaTransformerConfig& t) {
  nn::DecoderConfig c;
  c.d_model = config.hidden;
  c.n_layers = t.n_layers;
  c.n_heads = t.n_heads;
  c.n_kv_heads = t.n_kv_heads;
  // Integer division, so hidden should be a multiple of n_heads, which must not be 0. The default
  // sizes give 3072 / 24 = 128 for the backbone and 3072 / 8 = 384 for the decoder.
  c.head_dim = t.head_dim(config.hidden);
  c.hidden = t.mlp_width;
  // No vocabulary, embedding or output head: the transformers take vectors that are already
  // embedded and return hidden states, and the model's own heads turn those into logits.
  c.vocab = 0;
  c.embedding = false;
  c.output_head = false;
  c.norm_eps = config.norm_eps;
  // Must agree with the style given to nn::Rotary::make in new_transformer_cache.
  c.rotary_style = tensor::RotaryStyle::AdjacentPairs;
  c.layout = tensor::WeightLayout::OutIn;
  return c;
}

Result<HeartmulaTransformer> new_heartmula_transformer(const HeartmulaConfig& config,
                                                       const HeartmulaTransformerConfig& t) {
  HeartmulaTransformer tr;
  tr.config = t;
  VELKOR_TRY(d, nn::make_decoder(heartmula_decoder_config(config, t)));
  tr.decoder = std::move(d);
  return tr;
}

// Backbone and decoder share one table of names; only the enclosing field, "backbone" or
// "decoder", tells their paths apart.
void map_heartmula_transformer(RecordWalk& w, HeartmulaTransformer& t) {
  nn::visit(w, t.decoder, heartmula_names());
}

// The walk keeps references and pointers into m, so m must stay at the same address until the
// weights have been applied. The expected shapes come from m as well, so its config, vocabulary
// sizes and modules have to be set beforehand.
void map_heartmula_model(RecordWalk& w, HeartmulaModel& m) {
  constexpr std::string_view kModel = "Struct:HeartmulaModel";
  w.field(kModel, "text_embeddings", [&] { nn::visit(w, m.text_embeddings, "Struct:Embedding"); });
  // Absent while the other tensors are applied; the loader sets it afterwards.
  w.field(kModel, "audio_embeddings", [] {});
  w.field(kModel, "unconditional_text_embedding",
          [&] { nn::visit(w, m.unconditional_text_embedding, "Struct:Embedding"); });
  w.field(kModel, "projection", [&] { nn::visit(w, m.projection, "Struct:Linear"); });
  w.field(kModel, "codebook0_head", [&] { nn::visit(w, m.codebook0_head, "Struct:Linear"); });
  // Seven slices for codebooks 1 to 7, as codebook 0 is served by codebook0_head.
  w.param(kModel, "audio_head", ParamSpec{{7, u(m.config.hidden), m.audio_vocab}, kFloatTypes},
          weights::tensor_sink(&m.audio_head));
  w.field(kModel, "muq_linear", [&] { nn::visit(w, m.muq_linear, "Struct:Linear"); });
  w.field(kModel, "backbone", [&] { map_heartmula_transformer(w, m.backbone); });
  w.field(kModel, "decoder", [&] { map_heartmula_transformer(w, m.decoder); });
}

// Moves tensor by tensor and stops at the first failure. By then some weights may already be on
// the new device, while m.device still names the old one because it is set last.
Status move_to(HeartmulaModel& m, const tensor::Device& device) {
  auto move = [&](tensor::Tensor& t) -> Status {
    // An absent tensor is not an error: a linear layer without a bias leaves its bias undefined.
    if (!t.defined()) return ok();
    VELKOR_TRY(moved, t.to(device));
    t = std::move(moved);
    return ok();
  };
  auto linear = [&](nn::Linear& l) -> Status {
    VELKOR_CHECK(move(l.weight));
    return move(l.bias);
  };
  VELKOR_CHECK(move(m.text_embeddings.weight));
  VELKOR_CHECK(move(m.audio_embeddings));
  VELKOR_CHECK(move(m.unconditional_text_embedding.weight));
  VELKOR_CHECK(move(m.audio_head));
  for (nn::Linear* l : {&m.projection, &m.codebook0_head, &m.muq_linear}) VELKOR_CHECK(linear(*l));
  VELKOR_CHECK(nn::move_to(m.backbone.decoder, device));
  VELKOR_CHECK(nn::move_to(m.decoder.decoder, device));
  m.device = device;
  return ok();
}

Result<std::unique_ptr<HeartmulaModel>> load_heartmula_model(const std::string& path, const tensor::Device& device,
                                                             uint64_t text_vocab, uint64_t audio_vocab,
                                                             const SnapshotMap* snapshots,
                                                             const HeartmulaConfig& config) {
  // On the heap, so the addresses the record walk takes into the model stay valid when the pointer
  // is returned.
  auto model = std::make_unique<HeartmulaModel>();
  model->config = config;
  model->text_vocab = text_vocab;
  model->audio_vocab = audio_vocab;
  const int64_t h = config.hidden;
  // Only sizes are set here and the weight stays empty; the walk fills it in.
  model->text_embeddings = nn::Embedding{static_cast<int64_t>(text_vocab), h, {}};
  model->unconditional_text_embedding = nn::Embedding{1, h, {}};
  model->projection = nn::make_linear(h, h);
  model->codebook0_head = nn::make_linear(h, static_cast<int64_t>(audio_vocab));
  model->muq_linear = nn::make_linear(config.muq_width, h, tensor::WeightLayout::OutIn, /*bias=*/true);
  VELKOR_TRY(backbone, new_heartmula_transformer(config, config.backbone));
  VELKOR_TRY(decoder, new_heartmula_transformer(config, config.decoder));
  model->backbone = std::move(backbone);
  model->decoder = std::move(decoder);

  // Declared outside the branch because snapshots may point to it for the rest of the function.
  SnapshotMap listed;
  if (!snapshots) {
    VELKOR_TRY(l, read_burnpack_snapshots(path));
    listed = std::move(l);
    snapshots = &listed;
  }

  // The audio embeddings first: a file without them fails before anything else is looked at.
  tensor::Tensor audio_embeddings;
  {
    const weights::TensorSnapshot* snap = nullptr;
    // The scan goes on after a match, so with duplicate paths the last entry counts.
    for (const weights::TensorSnapshot& s : *snapshots)
      if (s.path == "audio_embeddings.weight") snap = &s;
    if (!snap) return fail("missing audio_embeddings.weight in HeartMula burnpack");
    auto data = snap->view();
    if (!data) return fail("missing audio_embeddings.weight in HeartMula burnpack");
    auto t = weights::to_tensor(*data);
    // Failed conversion and a non-float type give the same message as a missing tensor, so that
    // text covers several causes.
    if (!t || !tensor::is_float(t->dtype())) return fail("missing audio_embeddings.weight in HeartMula burnpack");
    audio_embeddings = std::move(t).value();
  }

  // Error messages need valid UTF-8, which a path's bytes may not be.
  const std::string shown = shell::utf8_lossy(path);
  weights::RecordWalk walk;
  map_heartmula_model(walk, *model);
  auto store = weights::WeightStore::from_snapshots(*snapshots);
  if (!store)
    return weights::store_error_context(std::move(store).error(),
                                        fmt::format("failed to load HeartMula weights from {}", shown));
  // Fills the model through the walk. The walk's entry for audio_embeddings does nothing, so that
  // tensor is still unset afterwards.
  auto applied = weights::apply(*store, walk);
  if (!applied)
    return weights::store_error_context(std::move(applied).error(),
                                        fmt::format("failed to load HeartMula weights from {}", shown));

  std::vector<uint64_t> dims(audio_embeddings.shape().dims().begin(), audio_embeddings.shape().dims().end());
  // One table holds the rows of all eight codebooks: an audio_vocab of 10 needs 80 rows. The rank
  // is compared first, so dims[0] and dims[1] are read only when they exist.
  const uint64_t rows = static_cast<uint64_t>(kCodebooks) * audio_vocab;
  if (dims.size() != 2 || dims[0] != rows || dims[1] != static_cast<uint64_t>(config.hidden))
    return fail("unexpected audio_embeddings.weight shape {}, expected [{}, {}]", shape_text(dims), rows,
                config.hidden);
  // Has to precede move_to, which skips undefined tensors and would leave this one behind.
  model->audio_embeddings = std::move(audio_embeddings);
  // The CPU reads the mapped file in place.
  if (!device.is_cpu()) VELKOR_CHECK(move_to(*model, device));
  return model;
}

}  // namespace velkor::heartmula

#include "heartmula/model.h"

#include "shell/text.h"
#include "weights/tensor_convert.h"

namespace velkor::heartmula {

namespace {

using weights::kFloatTypes;
using weights::ParamSpec;
using weights::RecordWalk;
using weights::tensor_sink;

uint64_t u(int64_t v) { return static_cast<uint64_t>(v); }

void linear(RecordWalk& w, std::string_view name, tensor::Tensor& weight, int64_t d_in, int64_t d_out) {
  w.field("Struct:Linear", name, [&] {
    w.param("Struct:Linear", "weight", ParamSpec{{u(d_out), u(d_in)}, kFloatTypes}, tensor_sink(&weight));
  });
}

void norm(RecordWalk& w, std::string_view record, std::string_view name, HeartmulaRmsNorm& n, int64_t hidden) {
  w.field(record, name, [&] {
    w.param("Struct:HeartmulaRmsNorm", "scale", ParamSpec{{u(hidden)}, kFloatTypes}, tensor_sink(&n.scale));
  });
}

std::string shape_text(const std::vector<uint64_t>& dims) {
  std::string out = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(dims[i]);
  }
  return out + "]";
}

}  // namespace

HeartmulaTransformer new_heartmula_transformer(const HeartmulaConfig& config, const HeartmulaTransformerConfig& t) {
  HeartmulaTransformer tr;
  tr.config = t;
  tr.layers.resize(static_cast<size_t>(t.n_layers));
  for (HeartmulaTransformerLayer& l : tr.layers) {
    l.attn.n_heads = t.n_heads;
    l.attn.n_kv_heads = t.n_kv_heads;
    l.attn.head_dim = t.head_dim(config.hidden);
    l.sa_norm.eps = config.norm_eps;
    l.mlp_norm.eps = config.norm_eps;
  }
  tr.norm.eps = config.norm_eps;
  return tr;
}

void map_heartmula_transformer(RecordWalk& w, HeartmulaTransformer& t, int64_t hidden) {
  constexpr std::string_view kLayer = "Struct:HeartmulaTransformerLayer";
  w.list("Struct:HeartmulaTransformer", "layers", t.layers.size(), [&](size_t i) {
    HeartmulaTransformerLayer& l = t.layers[i];
    const int64_t q_out = l.attn.n_heads * l.attn.head_dim;
    const int64_t kv_out = l.attn.n_kv_heads * l.attn.head_dim;
    w.field(kLayer, "attn", [&] {
      linear(w, "q_proj", l.attn.q_proj, hidden, q_out);
      linear(w, "k_proj", l.attn.k_proj, hidden, kv_out);
      linear(w, "v_proj", l.attn.v_proj, hidden, kv_out);
      linear(w, "output_proj", l.attn.output_proj, hidden, hidden);
    });
    w.field(kLayer, "mlp", [&] {
      linear(w, "w1", l.mlp.w1, hidden, t.config.mlp_width);
      linear(w, "w2", l.mlp.w2, t.config.mlp_width, hidden);
      linear(w, "w3", l.mlp.w3, hidden, t.config.mlp_width);
    });
    norm(w, kLayer, "sa_norm", l.sa_norm, hidden);
    norm(w, kLayer, "mlp_norm", l.mlp_norm, hidden);
  });
  norm(w, "Struct:HeartmulaTransformer", "norm", t.norm, hidden);
}

void map_heartmula_model(RecordWalk& w, HeartmulaModel& m) {
  constexpr std::string_view kModel = "Struct:HeartmulaModel";
  const int64_t h = m.config.hidden;
  const uint64_t tv = m.text_vocab, av = m.audio_vocab;
  w.field(kModel, "text_embeddings", [&] {
    w.param("Struct:Embedding", "weight", ParamSpec{{tv, u(h)}, kFloatTypes}, tensor_sink(&m.text_embeddings));
  });
  // Absent while the other tensors are applied; the loader sets it afterwards.
  w.field(kModel, "audio_embeddings", [] {});
  w.field(kModel, "unconditional_text_embedding", [&] {
    w.param("Struct:Embedding", "weight", ParamSpec{{1, u(h)}, kFloatTypes},
            tensor_sink(&m.unconditional_text_embedding));
  });
  linear(w, "projection", m.projection, h, h);
  w.field(kModel, "codebook0_head", [&] {
    w.param("Struct:Linear", "weight", ParamSpec{{av, u(h)}, kFloatTypes}, tensor_sink(&m.codebook0_head));
  });
  w.param(kModel, "audio_head", ParamSpec{{u(kCodebooks - 1), u(h), av}, kFloatTypes}, tensor_sink(&m.audio_head));
  w.field(kModel, "muq_linear", [&] {
    w.param("Struct:Linear", "weight", ParamSpec{{u(h), u(m.config.muq_width)}, kFloatTypes},
            tensor_sink(&m.muq_linear_weight));
    w.param("Struct:Linear", "bias", ParamSpec{{u(h)}, kFloatTypes}, tensor_sink(&m.muq_linear_bias));
  });
  w.field(kModel, "backbone", [&] { map_heartmula_transformer(w, m.backbone, h); });
  w.field(kModel, "decoder", [&] { map_heartmula_transformer(w, m.decoder, h); });
}

Result<std::unique_ptr<HeartmulaModel>> load_heartmula_model(const std::string& path, const tensor::Device& device,
                                                             uint64_t text_vocab, uint64_t audio_vocab,
                                                             const SnapshotMap* snapshots,
                                                             const HeartmulaConfig& config) {
  (void)device;  // weights stay where the file is mapped: the CPU device reads them in place
  auto model = std::make_unique<HeartmulaModel>();
  model->config = config;
  model->text_vocab = text_vocab;
  model->audio_vocab = audio_vocab;
  model->backbone = new_heartmula_transformer(config, config.backbone);
  model->decoder = new_heartmula_transformer(config, config.decoder);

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
    for (const weights::TensorSnapshot& s : *snapshots)
      if (s.path == "audio_embeddings.weight") snap = &s;
    if (!snap) return fail("missing audio_embeddings.weight in HeartMula burnpack");
    auto data = snap->view();
    if (!data) return fail("missing audio_embeddings.weight in HeartMula burnpack");
    auto t = weights::to_tensor(*data);
    if (!t || !tensor::is_float(t->dtype())) return fail("missing audio_embeddings.weight in HeartMula burnpack");
    audio_embeddings = std::move(t).value();
  }

  const std::string shown = shell::utf8_lossy(path);
  weights::RecordWalk walk;
  map_heartmula_model(walk, *model);
  auto store = weights::WeightStore::from_snapshots(*snapshots);
  if (!store)
    return weights::store_error_context(std::move(store).error(),
                                        fmt::format("failed to load HeartMula weights from {}", shown));
  auto applied = weights::apply(*store, walk);
  if (!applied)
    return weights::store_error_context(std::move(applied).error(),
                                        fmt::format("failed to load HeartMula weights from {}", shown));

  std::vector<uint64_t> dims(audio_embeddings.shape().dims().begin(), audio_embeddings.shape().dims().end());
  const uint64_t rows = static_cast<uint64_t>(kCodebooks) * audio_vocab;
  if (dims.size() != 2 || dims[0] != rows || dims[1] != static_cast<uint64_t>(config.hidden))
    return fail("unexpected audio_embeddings.weight shape {}, expected [{}, {}]", shape_text(dims), rows,
                config.hidden);
  model->audio_embeddings = std::move(audio_embeddings);
  return model;
}

}  // namespace velkor::heartmula

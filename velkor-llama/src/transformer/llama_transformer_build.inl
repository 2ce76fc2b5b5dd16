// Template body of build_transformer (included by llama_transformer.h).
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velkor::llama {

namespace detail {
std::string shape_text(const std::vector<uint64_t>& s);
}

template <typename Find>
Result<Transformer> build_transformer(const TransformerConfig& config, Find&& find,
                                      std::shared_ptr<const void> keepalive) {
  VELKOR_CHECK(config.validate());
  std::vector<std::string> import_errors, missing;
  auto matrix = [&](const RecordTensor& rt, MatrixView& out) {
    const WeightSource* s = find(rt.path);
    if (s == nullptr) {
      missing.push_back(rt.path);
      return;
    }
    if (!s->problem.empty()) {
      import_errors.push_back(fmt::format("{}: {}", rt.path, s->problem));
      return;
    }
    if (s->shape != rt.shape) {
      import_errors.push_back(fmt::format("{}: expected shape {}, found {}", rt.path,
                                          detail::shape_text(rt.shape), detail::shape_text(s->shape)));
      return;
    }
    out.data = s->data;
    out.type = s->type;
    out.rows = rt.shape.at(0);
    out.cols = rt.shape.size() > 1 ? rt.shape[1] : 1;
  };
  auto vec = [&](const RecordTensor& rt, std::vector<float>& out) {
    MatrixView m;
    matrix(rt, m);
    if (m.data == nullptr) return;
    out.resize(m.rows * m.cols);
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = m.type == WeightType::BF16 ? bf16_to_f32(static_cast<const uint16_t*>(m.data)[i])
                                          : static_cast<const float*>(m.data)[i];
  };
  Transformer t;
  t.config = config;
  t.layers.resize(config.n_layers);
  for (const RecordTensor& rt : transformer_record_tensors(config)) {
    const std::string& p = rt.path;
    if (p == "tok_embeddings.weight") { matrix(rt, t.tok_embeddings); continue; }
    if (p == "output.weight") { matrix(rt, t.output); continue; }
    if (p == "norm.gamma") { vec(rt, t.norm); continue; }
    // layers.N.<rest>
    size_t dot = p.find('.', 7);
    uint64_t n = std::stoull(p.substr(7, dot - 7));
    std::string rest = p.substr(dot + 1);
    TransformerBlock& b = t.layers[n];
    if (rest == "attention.wq.weight") matrix(rt, b.wq);
    else if (rest == "attention.wk.weight") matrix(rt, b.wk);
    else if (rest == "attention.wv.weight") matrix(rt, b.wv);
    else if (rest == "attention.wo.weight") matrix(rt, b.wo);
    else if (rest == "feed_forward.swiglu.linear_inner.weight") matrix(rt, b.linear_inner);
    else if (rest == "feed_forward.swiglu.linear_outer.weight") matrix(rt, b.linear_outer);
    else if (rest == "feed_forward.w2.weight") matrix(rt, b.w2);
    else if (rest == "attention_norm.gamma") vec(rt, b.attention_norm);
    else if (rest == "ffn_norm.gamma") vec(rt, b.ffn_norm);
  }
  if (!import_errors.empty())
    return fail("Import errors: {}", fmt::join(import_errors, ", "));
  if (!missing.empty()) return fail("Missing tensors: {}", fmt::join(missing, ", "));
  t.keepalive = std::move(keepalive);
  return t;
}

}  // namespace velkor::llama

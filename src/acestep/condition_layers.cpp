/*
 * Supplies the parts the condition layers are made of: constructors, weight visitors and forward
 * steps for linear maps, RMS norms, a gated MLP and grouped-query attention. In attention,
 * project_heads prepares queries, keys and values, attend_and_project weighs them, and
 * merge_heads_and_project returns to the model width. Visitors only record names, shapes and
 * destinations on a walk; apply_weight_file then fills those destinations from a file.
 */
#include "acestep/condition_layers.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tensor/elementwise.h"
#include "tensor/shape_ops.h"
#include "weights/tensor_convert.h"

namespace velkor::acestep {

using tensor::Shape;
using tensor::Tensor;

Linear new_linear(uint64_t in_features, uint64_t out_features, bool has_bias) {
  return nn::make_linear(int64_t(in_features), int64_t(out_features), tensor::WeightLayout::OutIn, has_bias);
}

Result<Tensor> linear_forward(const Linear& l, const Tensor& x) { return l.forward(x); }

void visit_linear(weights::RecordWalk& w, std::string_view name, Linear& l) {
  w.field("Linear", name, [&] { nn::visit(w, l, "Linear"); });
}

RmsNorm new_rms_norm(uint64_t width, double eps) {
  RmsNorm n;
  n.width = int64_t(width);
  n.eps = eps;
  return n;
}

Result<Tensor> rms_norm_forward(const RmsNorm& n, const Tensor& x) { return n.forward(x); }

void visit_rms_norm(weights::RecordWalk& w, std::string_view record_name, std::string_view name, RmsNorm& n) {
  w.field(record_name, name, [&] { nn::visit(w, n, record_name); });
}

// The sink holds the address of dst, so dst must stay where it is until the walk has been applied.
void visit_param(weights::RecordWalk& w, std::string_view record_name, std::string_view name,
                 std::vector<uint64_t> shape, Tensor& dst) {
  w.param(record_name, name, {std::move(shape), weights::kFloatTypes}, weights::tensor_sink(&dst));
}

// norm_record is the record type reported for the two norms, which lets callers with their own
// norm type share this visitor.
void visit_attention(weights::RecordWalk& w, std::string_view norm_record, AceStepAttention& a) {
  visit_linear(w, "q_proj", a.q_proj);
  visit_linear(w, "k_proj", a.k_proj);
  visit_linear(w, "v_proj", a.v_proj);
  visit_linear(w, "o_proj", a.o_proj);
  visit_rms_norm(w, norm_record, "q_norm", a.q_norm);
  visit_rms_norm(w, norm_record, "k_norm", a.k_norm);
}

// Filled by position, so the order gate, up, down has to follow the field order of AceStepMlp.
AceStepMlp new_mlp(uint64_t hidden, uint64_t intermediate) {
  return AceStepMlp{new_linear(hidden, intermediate, false), new_linear(hidden, intermediate, false),
                    new_linear(intermediate, hidden, false)};
}

void visit_mlp(weights::RecordWalk& w, AceStepMlp& m) {
  visit_linear(w, "gate_proj", m.gate_proj);
  visit_linear(w, "up_proj", m.up_proj);
  visit_linear(w, "down_proj", m.down_proj);
}

// Computes down(silu(gate(x)) * up(x)). Intermediates are released as soon as they are used, since
// they have the larger intermediate width.
Result<Tensor> mlp_forward(const AceStepMlp& m, const Tensor& x) {
  VELKOR_TRY(gate, linear_forward(m.gate_proj, x));
  VELKOR_TRY(act, tensor::silu(gate));
  gate = Tensor();
  VELKOR_TRY(up, linear_forward(m.up_proj, x));
  VELKOR_TRY(prod, tensor::mul(act, up));
  act = Tensor();
  up = Tensor();
  return linear_forward(m.down_proj, prod);
}

Status apply_weight_file(const std::string& path, const weights::RecordWalk& walk) {
  VELKOR_TRY(store, weights::WeightStore::open_burnpack(path));
  const weights::ApplyReport report = weights::apply_report(store, walk);
  // Tensors that failed to import are reported ahead of missing ones, so a file with both kinds of
  // problem shows only the import errors.
  if (!report.errors.empty()) return fail("Import errors: {}", weights::format_import_errors(report.errors));
  if (!report.missing.empty()) {
    std::string list = "[";
    // Builds a quoted list such as ["a", "b"]; the closing bracket comes from the format string
    // below.
    for (size_t i = 0; i < report.missing.size(); ++i) list += (i ? ", \"" : "\"") + report.missing[i] + "\"";
    return fail("Missing tensors: {}]", list);
  }
  return ok();
}

// One over the square root of the head width: 64 gives 0.125. It keeps the spread of the dot
// products from growing with the width.
float softmax_scale_for(uint64_t head_dim) { return std::pow(float(head_dim), -0.5f); }

AceStepAttention new_attention(uint64_t hidden, uint64_t heads, uint64_t kv_heads, uint64_t head_dim, double eps) {
  AceStepAttention a;
  // heads * head_dim may differ from hidden; o_proj maps the joined heads back.
  a.q_proj = new_linear(hidden, heads * head_dim, false);
  a.k_proj = new_linear(hidden, kv_heads * head_dim, false);
  a.v_proj = new_linear(hidden, kv_heads * head_dim, false);
  a.o_proj = new_linear(heads * head_dim, hidden, false);
  // The norms are one head wide because project_heads applies them after splitting the heads.
  a.q_norm = new_rms_norm(head_dim, eps);
  a.k_norm = new_rms_norm(head_dim, eps);
  a.num_attention_heads = int64_t(heads);
  a.num_key_value_heads = int64_t(kv_heads);
  a.head_dim = int64_t(head_dim);
  a.softmax_scale = softmax_scale_for(head_dim);
  return a;
}

Result<Tensor> apply_rotary_half(const Tensor& x, const tensor::RotaryTables& tables) {
  if (x.rank() != 4) return fail("apply_rotary_half: expected a rank-4 tensor, got {}", x.shape().to_string());
  // The head width's halves rotate together; an odd width leaves its last feature.
  return tensor::rotary(x, tables, 0, tensor::RotaryStyle::HalfSplit, 1);
}

// Goes from [b, t, hidden] to [b, heads, t, head_dim]. The norm and the rotation act on single
// heads, so both come after the split; rotating last keeps the norm's scale from altering the
// positions. A null norm or null tables skips that step, as for values.
Result<Tensor> project_heads(const Linear& proj, const RmsNorm* norm, const Tensor& h, int64_t heads,
                             int64_t head_dim, const tensor::RotaryTables* tables) {
  const int64_t b = h.dim(0), t = h.dim(1);
  VELKOR_TRY(p, linear_forward(proj, h));
  VELKOR_TRY(x, p.reshape(Shape{b, t, heads, head_dim}));
  if (norm) {
    VELKOR_TRY(n, rms_norm_forward(*norm, x));
    x = std::move(n);
  }
  if (tables) {
    VELKOR_TRY(r, apply_rotary_half(x, *tables));
    x = std::move(r);
  }
  return tensor::transpose(x, 1, 2);
}

Result<Tensor> scaled_dot_product_attention(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& mask,
                                            float scale) {
  tensor::AttentionOptions opt;
  opt.scale = scale;
  if (mask.defined()) {
    if (mask.rank() < 2) return fail("attention mask must have rank 2 or more, got {}", mask.rank());
    // A [queries, keys] mask becomes [1, 1, queries, keys], one mask for all batches and heads.
    VELKOR_TRY(m, mask.reshape(Shape{1, 1, mask.dim(0), mask.dim(1)}));
    opt.mask = std::move(m);
  }
  return tensor::attention(q, k, v, opt);
}

Result<Tensor> repeat_kv_if_needed(const Tensor& x, int64_t n) {
  // With one query head per key-value head there is nothing to repeat, and x is passed through.
  if (n == 1) return x;
  return nn::repeat_kv(x, n);
}

Result<Tensor> merge_heads_and_project(const AceStepAttention& a, const Tensor& o) {
  const int64_t b = o.dim(0), s = o.dim(2);
  // Puts the heads next to their features again. Reshaping [b, heads, s, head_dim] directly would
  // mix values from different positions into one row.
  VELKOR_TRY(ot, tensor::transpose(o, 1, 2));
  VELKOR_TRY(merged, ot.reshape(Shape{b, s, a.num_attention_heads * a.head_dim}));
  return linear_forward(a.o_proj, merged);
}

Result<Tensor> attend_and_project(const AceStepAttention& a, const Tensor& q, const Tensor& k, const Tensor& v,
                                  const Tensor& mask) {
  // Zero is tested first because the remainder by zero is undefined. 16 query heads can share 4
  // key-value heads in groups of 4, but not 5.
  if (a.num_key_value_heads == 0 || a.num_attention_heads % a.num_key_value_heads != 0)
    return fail("attention: {} query heads do not share {} key-value heads", a.num_attention_heads,
                a.num_key_value_heads);
  tensor::AttentionOptions opt;
  opt.scale = a.softmax_scale;
  // An undefined mask leaves every key visible.
  opt.mask = mask;
  VELKOR_TRY(o, tensor::attention(q, k, v, opt));
  return merge_heads_and_project(a, o);
}

}  // namespace velkor::acestep

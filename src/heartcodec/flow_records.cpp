/*
 * Builds the flow-matching tree, names its parameters for the record loader, and reshapes it for
 * inference. A shell carries sizes and flags; its tensors are then set either by the init
 * functions, drawing from a generator, or through the sinks that visit_flow_matching registers.
 * fold_for_inference comes after that and replaces some weights with merged or flattened forms,
 * and for_each_tensor reaches the tree in either state. Absent weights can share one process-wide
 * block of zeros, guarded by a mutex and recognised by storage.
 */
#include "heartcodec/flow_records.h"

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "tensor/shape_ops.h"
#include "weights/tensor_convert.h"

namespace velkor::heartcodec {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;
using tensor::WeightLayout;

// Two thirds of 4 * dim, rounded up to a multiple of 256. For dim 1024: 8192 / 3 = 2730, then
// (2730 + 255) / 256 = 11, giving 2816. An exact multiple stays put: dim 96 gives 256.
int64_t mlp_hidden_dim(int64_t dim) {
  int64_t h = 8 * dim / 3;
  return (h + 255) / 256 * 256;
}

// Draws the weight first and the bias second, both with a fan-in of in. Without a bias the second
// draw does not happen, so the flag also affects whatever is drawn next from gen.
Result<Linear> make_linear(int64_t in, int64_t out, bool bias, tensor::Generator& gen) {
  Linear l = nn::make_linear(in, out, WeightLayout::InOut, bias);
  VELKOR_TRY(w, tensor::kaiming_uniform(gen, Shape{in, out}, in));
  l.weight = std::move(w);
  if (bias) {
    VELKOR_TRY(b, tensor::kaiming_uniform(gen, Shape{out}, in));
    l.bias = std::move(b);
  }
  return l;
}

static Conv1d conv_shell(int64_t in, int64_t out) {
  Conv1d c;
  c.in_channels = in;
  c.out_channels = out;
  c.kernel = 3;
  c.options.padding = 1;
  return c;
}

Result<Conv1d> make_conv1d(int64_t in, int64_t out, tensor::Generator& gen) {
  Conv1d c = conv_shell(in, out);
  // Each output value is a sum over in channels times 3 taps, so the fan-in is in * 3: 12 for 4
  // input channels. The bias uses the same figure.
  VELKOR_TRY(w, tensor::kaiming_uniform(gen, Shape{out, in, 3}, in * 3));
  VELKOR_TRY(b, tensor::kaiming_uniform(gen, Shape{out}, in * 3));
  c.weight = std::move(w);
  c.bias = std::move(b);
  return c;
}

namespace {

Linear linear_shell(int64_t in, int64_t out, bool bias) { return nn::make_linear(in, out, WeightLayout::InOut, bias); }

// The weight is not set here; init_block or the record walk provides it.
RmsNorm norm_shell(int64_t dim) {
  RmsNorm n;
  n.width = dim;
  n.eps = kFlowNormEps;
  return n;
}

LayerNorm layer_norm_shell(int64_t dim) {
  LayerNorm n;
  n.width = dim;
  n.eps = kFlowNormEps;
  n.affine = false;
  return n;
}

// ffn_2 keeps the width, out to out; only the convolution changes the channel count.
ProjectLayer project_shell(int64_t in, int64_t out) {
  ProjectLayer p;
  p.ffn_1 = conv_shell(in, out);
  p.ffn_2 = linear_shell(out, out, true);
  p.out_channels = out;
  return p;
}

// The linears of a block are declared without bias, unlike those in the projection and
// adaptive-norm shells. The sizes here must agree with load_transformer_block_by_name, which
// derives them the same way.
TransformerBlock block_shell(int64_t dim, int64_t heads, int64_t head_dim) {
  TransformerBlock b;
  int64_t inner = heads * head_dim, hidden = mlp_hidden_dim(dim);
  b.attn.q_proj = linear_shell(dim, inner, false);
  b.attn.k_proj = linear_shell(dim, inner, false);
  b.attn.v_proj = linear_shell(dim, inner, false);
  b.attn.o_proj = linear_shell(inner, dim, false);
  b.attn.n_heads = heads;
  b.attn.head_dim = head_dim;
  b.attn.rotary_width = head_dim;
  b.mlp.gate = linear_shell(dim, hidden, false);
  b.mlp.up = linear_shell(dim, hidden, false);
  b.mlp.down = linear_shell(hidden, dim, false);
  b.attn_norm = norm_shell(dim);
  b.mlp_norm = norm_shell(dim);
  return b;
}

AdaLayerNormSingle adaln_shell(int64_t time_features, int64_t dim) {
  AdaLayerNormSingle a;
  a.timestep_embedder.linear_1 = linear_shell(time_features, dim, true);
  a.timestep_embedder.linear_2 = linear_shell(dim, dim, true);
  a.linear = linear_shell(dim, 6 * dim, true);
  return a;
}

// Fills every tensor of a shell with its initial value, in construction order.
Status init_linear(Linear& l, tensor::Generator& gen) {
  // The sizes and the bias flag are read from the shell itself, and then the whole layer is
  // replaced by a freshly drawn one in the InOut layout.
  VELKOR_TRY(v, make_linear(l.in, l.out, l.has_bias, gen));
  l = std::move(v);
  return ok();
}

// The generator is used by the seven linears only, in the order q, k, v, o, gate, up, down. The
// norms start at one and the table at zero without drawing anything.
Status init_block(TransformerBlock& b, int64_t dim, tensor::Generator& gen) {
  for (Linear* l : {&b.attn.q_proj, &b.attn.k_proj, &b.attn.v_proj, &b.attn.o_proj}) VELKOR_CHECK(init_linear(*l, gen));
  VELKOR_TRY(n1, Tensor::full(DType::F32, Shape{dim}, 1.0));
  b.attn_norm.weight = n1;
  for (Linear* l : {&b.mlp.gate, &b.mlp.up, &b.mlp.down}) VELKOR_CHECK(init_linear(*l, gen));
  VELKOR_TRY(n2, Tensor::full(DType::F32, Shape{dim}, 1.0));
  b.mlp_norm.weight = n2;
  VELKOR_TRY(t, Tensor::zeros(DType::F32, Shape{6, dim}));
  b.scale_shift_table = t;
  return ok();
}

// The convolution draws before the linear, and takes its channel counts from the shell.
Status init_project(ProjectLayer& p, tensor::Generator& gen) {
  VELKOR_TRY(c, make_conv1d(p.ffn_1.in_channels, p.ffn_1.out_channels, gen));
  p.ffn_1 = std::move(c);
  return init_linear(p.ffn_2, gen);
}

}  // namespace

Result<TransformerBlock> TransformerBlock::create(int64_t dim, int64_t n_heads, int64_t head_dim,
                                                  tensor::Generator& gen) {
  TransformerBlock b = block_shell(dim, n_heads, head_dim);
  VELKOR_CHECK(init_block(b, dim, gen));
  return b;
}

// Sizes every list from the configuration. visit_flow_matching walks these lists by their actual
// length, so they must be filled before the visit for the right number of blocks and codebooks to
// be expected.
FlowMatching flow_matching_shell(const FlowMatchingConfig& c) {
  FlowMatching m;
  m.config = c;
  m.cond_feature_emb = linear_shell(c.cond_dim, c.cond_dim, true);
  LlamaTransformer& e = m.estimator;
  e.time_features = c.time_features;
  for (int64_t i = 0; i < c.blocks1; ++i) e.transformer_blocks.push_back(block_shell(c.dim1, c.heads1, c.head_dim1));
  for (int64_t i = 0; i < c.blocks2; ++i) e.transformer_blocks_2.push_back(block_shell(c.dim2, c.heads2, c.head_dim2));
  e.proj_in = project_shell(c.input_dim(), c.dim1);
  e.proj_out = project_shell(c.dim2, c.latent_dim);
  // This layer accepts the input channels and the first stack's width together: with input_dim()
  // 100 and dim1 64 it has 164 input channels.
  e.connection_proj = project_shell(c.input_dim() + c.dim1, c.dim2);
  e.adaln_single = adaln_shell(c.time_features, c.dim1);
  e.adaln_single_2 = adaln_shell(c.time_features, c.dim2);
  e.norm_out = layer_norm_shell(c.dim1);
  e.norm_out_2 = layer_norm_shell(c.dim2);
  m.vq_embed.layers.resize(size_t(c.codebook_count));
  m.vq_embed.project_in = linear_shell(c.cond_dim, c.codebook_dim, true);
  m.vq_embed.project_out = linear_shell(c.codebook_dim, c.cond_dim, true);
  return m;
}

// The sequence of init calls is part of the result: each takes the next draws from gen, so moving
// one gives different initial weights for the same seed. The calls that make zeros or ones draw
// nothing and may sit anywhere.
Result<FlowMatching> build_flow_matching(const FlowMatchingConfig& c, tensor::Generator& gen) {
  FlowMatching m = flow_matching_shell(c);
  LlamaTransformer& e = m.estimator;
  VELKOR_CHECK(init_linear(m.cond_feature_emb, gen));
  VELKOR_TRY(z, Tensor::zeros(DType::F32, Shape{c.cond_dim}));
  m.zero_cond_embedding1 = z;
  for (auto& b : e.transformer_blocks) VELKOR_CHECK(init_block(b, c.dim1, gen));
  for (auto& b : e.transformer_blocks_2) VELKOR_CHECK(init_block(b, c.dim2, gen));
  VELKOR_CHECK(init_project(e.proj_in, gen));
  VELKOR_CHECK(init_project(e.proj_out, gen));
  VELKOR_CHECK(init_project(e.connection_proj, gen));
  VELKOR_TRY(g1, Tensor::full(DType::F32, Shape{c.dim1}, 1.0));
  VELKOR_TRY(g2, Tensor::full(DType::F32, Shape{c.dim2}, 1.0));
  e.norm_out.weight = g1;
  e.norm_out_2.weight = g2;
  for (AdaLayerNormSingle* a : {&e.adaln_single, &e.adaln_single_2}) {
    VELKOR_CHECK(init_linear(a->timestep_embedder.linear_1, gen));
    VELKOR_CHECK(init_linear(a->timestep_embedder.linear_2, gen));
    VELKOR_CHECK(init_linear(a->linear, gen));
  }
  VELKOR_TRY(t1, Tensor::zeros(DType::F32, Shape{2, c.dim1}));
  VELKOR_TRY(t2, Tensor::zeros(DType::F32, Shape{2, c.dim2}));
  e.scale_shift_table = t1;
  e.scale_shift_table_2 = t2;
  // Codebooks start as zeros and consume no draws, so their number does not affect the two
  // projections initialised after them.
  for (auto& cb : m.vq_embed.layers) {
    VELKOR_TRY(cs, Tensor::zeros(DType::F32, Shape{1, c.codebook_size}));
    VELKOR_TRY(em, Tensor::zeros(DType::F32, Shape{1, c.codebook_size, c.codebook_dim}));
    VELKOR_TRY(ea, Tensor::zeros(DType::F32, Shape{1, c.codebook_size, c.codebook_dim}));
    cb.cluster_size = cs;
    cb.embed = em;
    cb.embed_avg = ea;
  }
  VELKOR_CHECK(init_linear(m.vq_embed.project_in, gen));
  VELKOR_CHECK(init_linear(m.vq_embed.project_out, gen));
  return m;
}

// ---- record paths ----------------------------------------------------------------------

namespace {

using weights::kF32Only;
using weights::ParamSpec;
using weights::RecordWalk;

std::vector<uint64_t> dims(std::initializer_list<int64_t> d) {
  std::vector<uint64_t> v;
  for (int64_t x : d) v.push_back(uint64_t(x));
  return v;
}

// Registers one parameter under its record and field name with the exact shape expected, f32 only.
// The sink holds dst, so the tensor it points to must not move before the walk is applied.
void param(RecordWalk& w, std::string_view record, std::string_view name, std::initializer_list<int64_t> shape,
           Tensor* dst) {
  w.param(record, name, ParamSpec{dims(shape), kF32Only}, weights::tensor_sink(dst));
}

void visit_record(RecordWalk& w, Linear& l) { nn::visit(w, l, "Struct:Linear"); }

void visit_record(RecordWalk& w, Conv1d& c) { nn::visit_conv1d_record(w, c); }

void visit_record(RecordWalk& w, ProjectLayer& p) {
  w.field("Struct:ProjectLayer", "ffn_1", [&] { visit_record(w, p.ffn_1); });
  w.field("Struct:ProjectLayer", "ffn_2", [&] { visit_record(w, p.ffn_2); });
}

// dim is needed for the table alone; the nested layers are visited through their own objects.
void visit_record(RecordWalk& w, TransformerBlock& b, int64_t dim) {
  w.field("Struct:TransformerBlock", "attn", [&] {
    w.field("Struct:Attention", "q_proj", [&] { visit_record(w, b.attn.q_proj); });
    w.field("Struct:Attention", "k_proj", [&] { visit_record(w, b.attn.k_proj); });
    w.field("Struct:Attention", "v_proj", [&] { visit_record(w, b.attn.v_proj); });
    w.field("Struct:Attention", "o_proj", [&] { visit_record(w, b.attn.o_proj); });
  });
  w.field("Struct:TransformerBlock", "attn_norm",
          [&] { nn::visit(w, b.attn_norm, "Struct:RmsNorm"); });
  w.field("Struct:TransformerBlock", "mlp", [&] {
    w.field("Struct:Mlp", "gate", [&] { visit_record(w, b.mlp.gate); });
    w.field("Struct:Mlp", "up", [&] { visit_record(w, b.mlp.up); });
    w.field("Struct:Mlp", "down", [&] { visit_record(w, b.mlp.down); });
  });
  w.field("Struct:TransformerBlock", "mlp_norm",
          [&] { nn::visit(w, b.mlp_norm, "Struct:RmsNorm"); });
  param(w, "Struct:TransformerBlock", "scale_shift_table", {6, dim}, &b.scale_shift_table);
}

void visit_record(RecordWalk& w, AdaLayerNormSingle& a) {
  // The record has a level named emb that the struct lacks: timestep_embedder sits directly in
  // AdaLayerNormSingle. Dropping this level would change the path, which the by-name loader also
  // spells as emb.timestep_embedder.
  w.field("Struct:AdaLayerNormSingle", "emb", [&] {
    w.field("Struct:PixArtAlphaCombinedFlowEmbeddings", "timestep_embedder", [&] {
      w.field("Struct:TimestepEmbedding", "linear_1", [&] { visit_record(w, a.timestep_embedder.linear_1); });
      w.field("Struct:TimestepEmbedding", "linear_2", [&] { visit_record(w, a.timestep_embedder.linear_2); });
    });
  });
  w.field("Struct:AdaLayerNormSingle", "linear", [&] { visit_record(w, a.linear); });
}

}  // namespace

// Describes the tree to the walk as nested record and field names, with a shape for each tensor.
// The strings are lookup keys, so renaming one makes a strict load miss its parameter. The shapes
// come from m.config, which must therefore be the configuration the shell was made with.
void visit_flow_matching(RecordWalk& w, FlowMatching& m) {
  const FlowMatchingConfig& c = m.config;
  LlamaTransformer& e = m.estimator;
  w.field("Struct:FlowMatching", "cond_feature_emb", [&] { visit_record(w, m.cond_feature_emb); });
  param(w, "Struct:FlowMatching", "zero_cond_embedding1", {c.cond_dim}, &m.zero_cond_embedding1);
  w.field("Struct:FlowMatching", "estimator", [&] {
    const char* r = "Struct:LlamaTransformer";
    w.field(r, "proj_in", [&] { visit_record(w, e.proj_in); });
    w.field(r, "proj_out", [&] { visit_record(w, e.proj_out); });
    w.field(r, "connection_proj", [&] { visit_record(w, e.connection_proj); });
    w.list(r, "transformer_blocks", e.transformer_blocks.size(),
           [&](size_t i) { visit_record(w, e.transformer_blocks[i], c.dim1); });
    w.list(r, "transformer_blocks_2", e.transformer_blocks_2.size(),
           [&](size_t i) { visit_record(w, e.transformer_blocks_2[i], c.dim2); });
    // The weight is stored under the name gamma, inside a record of its own, so it is written out
    // here instead of going through a shared visitor.
    w.field(r, "norm_out", [&] { param(w, "Struct:LayerNorm", "gamma", {c.dim1}, &e.norm_out.weight); });
    w.field(r, "norm_out_2", [&] { param(w, "Struct:LayerNorm", "gamma", {c.dim2}, &e.norm_out_2.weight); });
    w.field(r, "adaln_single", [&] { visit_record(w, e.adaln_single); });
    w.field(r, "adaln_single_2", [&] { visit_record(w, e.adaln_single_2); });
    param(w, r, "scale_shift_table", {2, c.dim1}, &e.scale_shift_table);
    param(w, r, "scale_shift_table_2", {2, c.dim2}, &e.scale_shift_table_2);
  });
  w.field("Struct:FlowMatching", "vq_embed", [&] {
    w.list("Struct:ResidualVQ", "layers", m.vq_embed.layers.size(), [&](size_t i) {
      VQCodebookInner& cb = m.vq_embed.layers[i];
      w.field("Struct:VQCodebook", "_codebook", [&] {
        const char* r = "Struct:VQCodebookInner";
        // These shapes are fixed by the configuration, while the by-name loader takes the codebook
        // sizes from the file.
        param(w, r, "cluster_size", {1, c.codebook_size}, &cb.cluster_size);
        param(w, r, "embed", {1, c.codebook_size, c.codebook_dim}, &cb.embed);
        param(w, r, "embed_avg", {1, c.codebook_size, c.codebook_dim}, &cb.embed_avg);
      });
    });
    w.field("Struct:ResidualVQ", "project_in", [&] { visit_record(w, m.vq_embed.project_in); });
    w.field("Struct:ResidualVQ", "project_out", [&] { visit_record(w, m.vq_embed.project_out); });
  });
}

// ---- shared zeros ----------------------------------------------------------------------

namespace {

struct ZeroRegion {
  std::mutex lock;
  Tensor current;            // f32 [n] over calloc'd memory that is never written
  std::vector<Tensor> all;   // every region handed out
};

// A function-local static is initialised once, on first use, even when several threads arrive
// together.
ZeroRegion& zero_region() {
  static ZeroRegion r;
  return r;
}

}  // namespace

// Returns a view of the first n zeros of the current region, reshaped. Nobody may write through
// the result: the change would show in every other tensor cut from the same region.
Result<Tensor> shared_zeros(const Shape& shape) {
  if (!shape.valid()) return fail("invalid tensor shape");
  const int64_t n = shape.numel();
  ZeroRegion& r = zero_region();
  std::lock_guard<std::mutex> g(r.lock);
  if (!r.current.defined() || r.current.numel() < n) {
    // Untouched calloc'd pages read as the kernel's zero page: no memory of their own.
    const int64_t want = std::max<int64_t>(n, int64_t(1) << 18);
    void* p = std::calloc(size_t(want), 4);
    if (p == nullptr) return fail("out of memory allocating {} bytes", want * 4);
    // Takes ownership at once, so the block is freed if from_external fails. Otherwise it lives as
    // long as a tensor refers to it.
    std::shared_ptr<const void> keep(p, [](const void* q) { std::free(const_cast<void*>(q)); });
    VELKOR_TRY(region, Tensor::from_external(DType::F32, Shape{want}, p, size_t(want) * 4, keep));
    r.current = region;
    // Older regions stay listed, so is_shared_zeros still recognises tensors cut from them after
    // current has been replaced. The list also keeps their memory alive.
    r.all.push_back(region);
  }
  VELKOR_TRY(head, r.current.rows(0, n));
  return head.reshape(shape);
}

// Compares storage and not contents: a tensor of ordinary zeros with its own buffer gives false,
// as does an undefined one.
bool is_shared_zeros(const Tensor& t) {
  if (!t.defined()) return false;
  ZeroRegion& r = zero_region();
  std::lock_guard<std::mutex> g(r.lock);
  for (const Tensor& region : r.all)
    if (t.shares_storage_with(region)) return true;
  return false;
}

// ---- folding ---------------------------------------------------------------------------

namespace {

// A zero-filled tensor in the same layout as `like` for a linear in → out.
Result<Tensor> zero_bias(int64_t n) { return Tensor::zeros(DType::F32, Shape{n}); }

// A weight already in the wanted layout is returned as it is; otherwise its two axes are swapped.
Result<Tensor> as_layout(const Linear& l, WeightLayout layout) {
  if (l.layout == layout) return l.weight;
  return tensor::transpose(l.weight, 0, 1);
}

// q, k and v side by side: outputs [0, n) are q, [n, 2n) k, [2n, 3n) v.
Result<Linear> fuse(const Linear& q, const Linear& k, const Linear& v) {
  Linear f;
  f.in = q.in;
  // Three projections of 256 outputs give one of 768. All three must share the input width, which
  // is taken from q.
  f.out = q.out + k.out + v.out;
  // Keep the layout the checkpoint used when all three agree.
  f.layout = (q.layout == k.layout && k.layout == v.layout) ? q.layout : WeightLayout::InOut;
  std::array<Tensor, 3> parts;
  const Linear* ls[3] = {&q, &k, &v};
  // If all three weights are shared zeros, the merged one can be too, which avoids allocating a
  // real buffer of zeros. The loop and the concat below are then skipped, because f.weight is
  // already defined.
  if (is_shared_zeros(q.weight) && is_shared_zeros(k.weight) && is_shared_zeros(v.weight)) {
    VELKOR_TRY(z, shared_zeros(f.layout == WeightLayout::InOut ? Shape{f.in, f.out} : Shape{f.out, f.in}));
    f.weight = z;
  }
  for (int i = 0; i < 3 && !f.weight.defined(); ++i) {
    VELKOR_TRY(w, as_layout(*ls[i], f.layout));
    parts[size_t(i)] = w;
  }
  if (!f.weight.defined()) {
    // Joins along the output axis: 1 for [in, out], 0 for [out, in]. With in = 8 and 4 outputs
    // each, three [8, 4] weights give [8, 12], and three [4, 8] weights give [12, 8].
    VELKOR_TRY(w, tensor::concat(parts, f.layout == WeightLayout::InOut ? 1 : 0));
    f.weight = w;
  }
  // One bias among the three is enough to need a merged one. The others are filled with zeros of
  // their own output width, which keeps the slices aligned and leaves their outputs unchanged.
  f.has_bias = q.has_bias || k.has_bias || v.has_bias;
  if (f.has_bias) {
    std::array<Tensor, 3> bs;
    for (int i = 0; i < 3; ++i) {
      if (ls[i]->has_bias) {
        bs[size_t(i)] = ls[i]->bias;
      } else {
        VELKOR_TRY(z, zero_bias(ls[i]->out));
        bs[size_t(i)] = z;
      }
    }
    VELKOR_TRY(b, tensor::concat(bs, 0));
    f.bias = b;
  }
  return f;
}

Status fold_conv(ProjectLayer& layer) {
  Conv1d& c = layer.ffn_1;
  // [out, in, k] -> [k, in, out] -> [k · in, out]
  std::array<int, 3> perm = {2, 1, 0};
  VELKOR_TRY(p, tensor::permute(c.weight, perm));
  // Row t * in + i holds tap t of input channel i. With 2 input channels, 3 taps and 5 outputs,
  // [5, 2, 3] becomes [3, 2, 5] and then [6, 5], where tap 2 of channel 1 is row 5.
  VELKOR_TRY(t, p.reshape(Shape{c.kernel * c.in_channels, c.out_channels}));
  layer.ffn_1_taps = t;
  // The taps replace the convolution weight, which is released; the bias stays in ffn_1.
  c.weight = Tensor();
  return ok();
}

Status fold_blocks(std::vector<TransformerBlock>& blocks) {
  for (TransformerBlock& b : blocks) {
    VELKOR_TRY(f, fuse(b.attn.q_proj, b.attn.k_proj, b.attn.v_proj));
    b.attn.qkv = std::move(f);
    // The merged layer now holds these values, so the separate tensors are released. Their sizes
    // and flags remain, and o_proj is left as it was.
    for (Linear* l : {&b.attn.q_proj, &b.attn.k_proj, &b.attn.v_proj}) {
      l->weight = Tensor();
      l->bias = Tensor();
    }
  }
  return ok();
}

}  // namespace

// Run it once, after all weights are in place: it consumes the q, k, v and convolution weights
// that it reads. An error part way leaves some layers folded and others not, so the tree should
// then be discarded.
Status fold_for_inference(FlowMatching& m) {
  LlamaTransformer& e = m.estimator;
  VELKOR_CHECK(fold_blocks(e.transformer_blocks));
  VELKOR_CHECK(fold_blocks(e.transformer_blocks_2));
  for (ProjectLayer* p : {&e.proj_in, &e.proj_out, &e.connection_proj}) VELKOR_CHECK(fold_conv(*p));
  return ok();
}

}  // namespace velkor::heartcodec

namespace velkor::heartcodec {

namespace {

// The bias is passed even when the layer has none, so fn must be ready for an undefined tensor.
void each(Linear& l, const std::function<void(Tensor&)>& fn) {
  fn(l.weight);
  fn(l.bias);
}

void each(ProjectLayer& p, const std::function<void(Tensor&)>& fn) {
  fn(p.ffn_1.weight);
  fn(p.ffn_1.bias);
  // Both the weight and the taps are offered; after folding the weight is undefined, before it the
  // taps are.
  fn(p.ffn_1_taps);
  each(p.ffn_2, fn);
}

void each(TransformerBlock& b, const std::function<void(Tensor&)>& fn) {
  // Lists q, k and v as well as the merged qkv, so the walk covers a block before and after
  // folding.
  for (Linear* l : {&b.attn.q_proj, &b.attn.k_proj, &b.attn.v_proj, &b.attn.o_proj, &b.attn.qkv, &b.mlp.gate,
                    &b.mlp.up, &b.mlp.down})
    each(*l, fn);
  fn(b.attn_norm.weight);
  fn(b.mlp_norm.weight);
  fn(b.scale_shift_table);
}

void each(AdaLayerNormSingle& a, const std::function<void(Tensor&)>& fn) {
  each(a.timestep_embedder.linear_1, fn);
  each(a.timestep_embedder.linear_2, fn);
  each(a.linear, fn);
}

}  // namespace

// Hands out references, so fn may replace a tensor in place. A tensor added to the tree has to be
// added here too, or move_to_device will leave it behind.
void for_each_tensor(FlowMatching& m, const std::function<void(Tensor&)>& fn) {
  LlamaTransformer& e = m.estimator;
  each(m.cond_feature_emb, fn);
  fn(m.zero_cond_embedding1);
  for (ProjectLayer* p : {&e.proj_in, &e.proj_out, &e.connection_proj}) each(*p, fn);
  for (auto& b : e.transformer_blocks) each(b, fn);
  for (auto& b : e.transformer_blocks_2) each(b, fn);
  fn(e.norm_out.weight);
  fn(e.norm_out_2.weight);
  each(e.adaln_single, fn);
  each(e.adaln_single_2, fn);
  fn(e.scale_shift_table);
  fn(e.scale_shift_table_2);
  for (auto& cb : m.vq_embed.layers) {
    fn(cb.cluster_size);
    fn(cb.embed);
    fn(cb.embed_avg);
  }
  each(m.vq_embed.project_in, fn);
  each(m.vq_embed.project_out, fn);
}

// Moves the tensors one by one. On failure those already moved stay on the new device, so the tree
// is then split between two and should not be used.
Status move_to_device(FlowMatching& m, const tensor::Device& device) {
  Status status = ok();
  for_each_tensor(m, [&](Tensor& t) {
    // The walk cannot be stopped early, so after the first error the remaining calls return at
    // once and that error is the one reported. Undefined tensors, such as absent biases and folded
    // weights, are skipped.
    if (!status || !t.defined()) return;
    auto moved = t.to(device);
    if (!moved) {
      status = fail(std::move(moved).error());
      return;
    }
    t = std::move(*moved);
  });
  return status;
}

}  // namespace velkor::heartcodec

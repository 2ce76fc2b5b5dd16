/*
 * Fills a flow-matching tree from a burnpack file, first by record path and then, if that fails,
 * by checkpoint name. The by-path route walks an empty shell and demands every parameter; the
 * by-name route asks a TensorLookup for one tensor at a time and substitutes a default for what it
 * cannot use. The small loaders nest: linears, norms and tables make up blocks and projection
 * layers, which make up the whole tree. Both routes end in fold_for_inference, and a move to
 * another device comes after the fold.
 */
#include "heartcodec/flow_loading.h"

#include <algorithm>
#include <cstring>

#include "tensor/shape_ops.h"
#include "weights/burnpack.h"
#include "weights/record.h"

namespace velkor::heartcodec {

using tensor::DType;
using tensor::Shape;
using tensor::Tensor;
using tensor::WeightLayout;

// The order is what operator() searches by. A stable sort keeps entries with equal paths in
// directory order, so the first one listed is the one a lookup finds.
TensorLookup::TensorLookup(std::vector<weights::TensorSnapshot> directory) : directory_(std::move(directory)) {
  std::stable_sort(directory_.begin(), directory_.end(),
                   [](const auto& a, const auto& b) { return a.path < b.path; });
}

// Binary search by path; the comparison has to stay the same as the constructor's sort. The values
// are copied out, so the result does not depend on the buffer that was read.
std::optional<LookupTensor> TensorLookup::operator()(const std::string& name) const {
  auto it = std::lower_bound(directory_.begin(), directory_.end(), name,
                             [](const weights::TensorSnapshot& s, const std::string& n) { return s.path < n; });
  if (it == directory_.end() || it->path != name) return std::nullopt;
  // Tested on the directory entry first, so a tensor of another type is turned down before its
  // data is read.
  if (it->dtype != weights::ElementType::F32) return std::nullopt;
  auto data = it->read();
  // The data carries its own type, which is tested again, and the byte count must be a whole
  // number of 4-byte floats or the resize below would cut off the rest.
  if (!data || data->dtype != weights::ElementType::F32 || data->bytes.size % 4 != 0) return std::nullopt;
  LookupTensor t;
  t.shape = data->shape;
  t.values.resize(data->bytes.size / 4);
  // An empty tensor may come with a null data pointer, which memcpy must not be given even for
  // zero bytes.
  if (!t.values.empty()) std::memcpy(t.values.data(), data->bytes.data, data->bytes.size);
  return t;
}

Result<TensorLookup> snapshot_lookup(const std::string& path) {
  auto listed = weights::burnpack::open_and_list(path);
  if (!listed) return fail(std::move(listed).error().context("failed to read burnpack snapshots"));
  return TensorLookup(std::move(*listed));
}

namespace {

// Product of the first n dimensions, or of all of them when there are fewer. With n = 0 or an
// empty shape the result is 1.
uint64_t product(const std::vector<uint64_t>& shape, size_t n) {
  uint64_t p = 1;
  for (size_t i = 0; i < n && i < shape.size(); ++i) p *= shape[i];
  return p;
}

Result<Tensor> tensor_of(const Shape& shape, const std::vector<float>& values) {
  return Tensor::from_f32(shape, values);
}

// A tensor whose shape the file dictates from its leading dimensions; a tensor
// that breaks the expectation (too few dimensions, another value count) takes the
// default instead.
Result<Tensor> leading_dims_or(const TensorLookup& lookup, const std::string& name, size_t rank,
                               const Shape& fallback) {
  // With rank 3, a stored [1, 4, 2, 1] holding 8 values becomes [1, 4, 2], since 1 * 4 * 2 = 8. A
  // stored [1, 4, 2, 3] holds 24 values and takes the fallback.
  auto t = lookup(name);
  if (t && t->shape.size() >= rank && product(t->shape, rank) == t->values.size()) {
    std::vector<int64_t> d;
    for (size_t i = 0; i < rank; ++i) d.push_back(int64_t(t->shape[i]));
    return tensor_of(Shape(d), t->values);
  }
  return shared_zeros(fallback);
}

Result<Tensor> ones(int64_t n) { return Tensor::full(DType::F32, Shape{n}, 1.0); }

}  // namespace

// Tries the stored weight as [out, in] first, then as [in, out]. A square weight matches both, so
// it is read as [out, in]; swapping the tests would change the result of every square layer.
Result<Linear> load_linear_by_name(const TensorLookup& lookup, const std::string& p, int64_t in, int64_t out) {
  // Starts without a bias; the flag is raised below only when the lookup returns one.
  Linear l = nn::make_linear(in, out, WeightLayout::InOut, false);
  auto w = lookup(p + ".weight");
  auto b = lookup(p + ".bias");
  if (w && w->shape.size() == 2 && w->shape[0] == uint64_t(out) && w->shape[1] == uint64_t(in)) {
    // [out, in] as stored: read with the other layout, no transposed copy.
    VELKOR_TRY(t, tensor_of(Shape{out, in}, w->values));
    l.weight = t;
    l.layout = WeightLayout::OutIn;
  } else if (w && w->shape.size() == 2 && w->shape[0] == uint64_t(in) && w->shape[1] == uint64_t(out)) {
    VELKOR_TRY(t, tensor_of(Shape{in, out}, w->values));
    l.weight = t;
  } else {
    // Views the common zero region, so an absent weight needs no buffer of its own, and fuse can
    // later recognise it by its storage.
    VELKOR_TRY(z, shared_zeros(Shape{in, out}));
    l.weight = z;
  }
  if (b) {
    // The name alone decides that the layer has a bias. One of the wrong shape is replaced by
    // zeros, which add nothing to the output.
    l.has_bias = true;
    if (b->shape.size() == 1 && b->shape[0] == uint64_t(out)) {
      VELKOR_TRY(t, tensor_of(Shape{out}, b->values));
      l.bias = t;
    } else {
      VELKOR_TRY(z, Tensor::zeros(DType::F32, Shape{out}));
      l.bias = z;
    }
  }
  return l;
}

Result<ProjectLayer> load_project_layer_by_name(const TensorLookup& lookup, const std::string& p, int64_t in,
                                                int64_t out, tensor::Generator& gen) {
  ProjectLayer layer;
  auto w = lookup(p + ".ffn_1.weight");
  auto b = lookup(p + ".ffn_1.bias");
  // Weight and bias are taken together or not at all: if either is absent or has another shape,
  // both are drawn afresh from gen. Each such draw advances gen, so it also alters what a later
  // fresh convolution receives.
  if (w && b && w->shape == std::vector<uint64_t>{uint64_t(out), uint64_t(in), 3} &&
      b->shape == std::vector<uint64_t>{uint64_t(out)}) {
    layer.ffn_1.in_channels = in;
    layer.ffn_1.out_channels = out;
    layer.ffn_1.kernel = 3;
    // At stride 1, one step of padding at each end keeps the length with a kernel of 3: L + 2 - 3
    // + 1 = L.
    layer.ffn_1.options.padding = 1;
    VELKOR_TRY(wt, tensor_of(Shape{out, in, 3}, w->values));
    VELKOR_TRY(bt, tensor_of(Shape{out}, b->values));
    layer.ffn_1.weight = wt;
    layer.ffn_1.bias = bt;
  } else {
    VELKOR_TRY(c, make_conv1d(in, out, gen));
    layer.ffn_1 = std::move(c);
  }
  VELKOR_TRY(f2, load_linear_by_name(lookup, p + ".ffn_2", out, out));
  layer.ffn_2 = std::move(f2);
  layer.kernel_size = 3;
  layer.out_channels = out;
  return layer;
}

// A weight that is missing or not exactly [dim] becomes all ones, which leaves the normalised
// values unscaled.
Result<RmsNorm> load_rms_norm_by_name(const TensorLookup& lookup, const std::string& p, int64_t dim) {
  RmsNorm n;
  n.width = dim;
  n.eps = kFlowNormEps;
  auto w = lookup(p + ".weight");
  if (w && w->shape.size() == 1 && w->shape[0] == uint64_t(dim)) {
    VELKOR_TRY(t, tensor_of(Shape{dim}, w->values));
    n.weight = t;
  } else {
    VELKOR_TRY(t, ones(dim));
    n.weight = t;
  }
  return n;
}

// A table stored as [1, 6, dim] is accepted and comes out as [6, dim], because the counts agree.
// Any other count gives zeros.
Result<Tensor> load_table_by_name(const TensorLookup& lookup, const std::string& name, int64_t rows, int64_t cols) {
  auto t = lookup(name);
  // The stored shape is not consulted, only the value count.
  if (t && t->values.size() == uint64_t(rows * cols)) return tensor_of(Shape{rows, cols}, t->values);
  return Tensor::zeros(DType::F32, Shape{rows, cols});
}

Result<TransformerBlock> load_transformer_block_by_name(const TensorLookup& lookup, const std::string& p,
                                                        int64_t dim, int64_t n_heads, int64_t head_dim) {
  TransformerBlock b;
  // inner need not equal dim: 8 heads of 32 give 256 whatever dim is, and o_proj maps that width
  // back to dim.
  const int64_t inner = n_heads * head_dim, hidden = mlp_hidden_dim(dim);
  VELKOR_TRY(q, load_linear_by_name(lookup, p + ".attn.q_proj", dim, inner));
  VELKOR_TRY(k, load_linear_by_name(lookup, p + ".attn.k_proj", dim, inner));
  VELKOR_TRY(v, load_linear_by_name(lookup, p + ".attn.v_proj", dim, inner));
  VELKOR_TRY(o, load_linear_by_name(lookup, p + ".attn.o_proj", inner, dim));
  b.attn.q_proj = std::move(q);
  b.attn.k_proj = std::move(k);
  b.attn.v_proj = std::move(v);
  b.attn.o_proj = std::move(o);
  b.attn.n_heads = n_heads;
  b.attn.head_dim = head_dim;
  b.attn.rotary_width = head_dim;
  VELKOR_TRY(g, load_linear_by_name(lookup, p + ".mlp.gate", dim, hidden));
  VELKOR_TRY(u, load_linear_by_name(lookup, p + ".mlp.up", dim, hidden));
  VELKOR_TRY(d, load_linear_by_name(lookup, p + ".mlp.down", hidden, dim));
  b.mlp.gate = std::move(g);
  b.mlp.up = std::move(u);
  b.mlp.down = std::move(d);
  VELKOR_TRY(an, load_rms_norm_by_name(lookup, p + ".attn_norm", dim));
  VELKOR_TRY(mn, load_rms_norm_by_name(lookup, p + ".mlp_norm", dim));
  b.attn_norm = std::move(an);
  b.mlp_norm = std::move(mn);
  VELKOR_TRY(t, load_table_by_name(lookup, p + ".scale_shift_table", 6, dim));
  b.scale_shift_table = t;
  return b;
}

// The last linear puts out 6 * dim values, matching the six rows of dim in each block's
// scale_shift_table.
Result<AdaLayerNormSingle> load_ada_layer_norm_by_name(const TensorLookup& lookup, const std::string& p,
                                                       int64_t time_features, int64_t dim) {
  AdaLayerNormSingle a;
  const std::string t = p + ".emb.timestep_embedder";
  VELKOR_TRY(l1, load_linear_by_name(lookup, t + ".linear_1", time_features, dim));
  VELKOR_TRY(l2, load_linear_by_name(lookup, t + ".linear_2", dim, dim));
  VELKOR_TRY(l, load_linear_by_name(lookup, p + ".linear", dim, 6 * dim));
  a.timestep_embedder.linear_1 = std::move(l1);
  a.timestep_embedder.linear_2 = std::move(l2);
  a.linear = std::move(l);
  return a;
}

Result<FlowMatching> load_flow_matching_by_name(const TensorLookup& lookup, const FlowMatchingConfig& c,
                                                tensor::Generator& gen) {
  FlowMatching m;
  m.config = c;
  const std::string fm = "flow_matching.";
  VELKOR_TRY(cond, load_linear_by_name(lookup, fm + "cond_feature_emb", c.cond_dim, c.cond_dim));
  m.cond_feature_emb = std::move(cond);
  {
    auto z = lookup(fm + "zero_cond_embedding1");
    // The length comes from the file and is not compared with cond_dim; the test only asks that
    // the first dimension account for all the values, so [n] and [n, 1] both give [n].
    if (z && !z->shape.empty() && z->shape[0] == z->values.size()) {
      VELKOR_TRY(t, tensor_of(Shape{int64_t(z->shape[0])}, z->values));
      m.zero_cond_embedding1 = t;
    } else {
      VELKOR_TRY(t, Tensor::zeros(DType::F32, Shape{c.cond_dim}));
      m.zero_cond_embedding1 = t;
    }
  }
  m.vq_embed.layers.resize(size_t(c.codebook_count));
  for (int64_t i = 0; i < c.codebook_count; ++i) {
    const std::string q = fm + "vq_embed.layers." + std::to_string(i) + "._codebook";
    VQCodebookInner& cb = m.vq_embed.layers[size_t(i)];
    // The codebook tensors keep the sizes found in the file; the configured sizes shape only the
    // zero fallback.
    VELKOR_TRY(em, leading_dims_or(lookup, q + ".embed", 3, Shape{1, c.codebook_size, c.codebook_dim}));
    VELKOR_TRY(cs, leading_dims_or(lookup, q + ".cluster_size", 2, Shape{1, c.codebook_size}));
    VELKOR_TRY(ea, leading_dims_or(lookup, q + ".embed_avg", 3, Shape{1, c.codebook_size, c.codebook_dim}));
    cb.embed = em;
    cb.cluster_size = cs;
    cb.embed_avg = ea;
  }
  VELKOR_TRY(pi, load_linear_by_name(lookup, fm + "vq_embed.project_in", c.cond_dim, c.codebook_dim));
  VELKOR_TRY(po, load_linear_by_name(lookup, fm + "vq_embed.project_out", c.codebook_dim, c.cond_dim));
  m.vq_embed.project_in = std::move(pi);
  m.vq_embed.project_out = std::move(po);

  LlamaTransformer& e = m.estimator;
  e.time_features = c.time_features;
  const std::string es = fm + "estimator.";
  // These three calls are the only users of gen here. Their order decides which draws each missing
  // convolution gets, so reordering them changes the values for a given seed.
  VELKOR_TRY(pin, load_project_layer_by_name(lookup, es + "proj_in", c.input_dim(), c.dim1, gen));
  VELKOR_TRY(pout, load_project_layer_by_name(lookup, es + "proj_out", c.dim2, c.latent_dim, gen));
  VELKOR_TRY(conn, load_project_layer_by_name(lookup, es + "connection_proj", c.input_dim() + c.dim1, c.dim2, gen));
  e.proj_in = std::move(pin);
  e.proj_out = std::move(pout);
  e.connection_proj = std::move(conn);
  for (int64_t i = 0; i < c.blocks1; ++i) {
    VELKOR_TRY(b, load_transformer_block_by_name(lookup, es + "transformer_blocks." + std::to_string(i), c.dim1,
                                                 c.heads1, c.head_dim1));
    e.transformer_blocks.push_back(std::move(b));
  }
  for (int64_t i = 0; i < c.blocks2; ++i) {
    VELKOR_TRY(b, load_transformer_block_by_name(lookup, es + "transformer_blocks_2." + std::to_string(i), c.dim2,
                                                 c.heads2, c.head_dim2));
    e.transformer_blocks_2.push_back(std::move(b));
  }
  VELKOR_TRY(a1, load_ada_layer_norm_by_name(lookup, es + "adaln_single", c.time_features, c.dim1));
  VELKOR_TRY(a2, load_ada_layer_norm_by_name(lookup, es + "adaln_single_2", c.time_features, c.dim2));
  e.adaln_single = std::move(a1);
  e.adaln_single_2 = std::move(a2);
  VELKOR_TRY(t1, load_table_by_name(lookup, es + "scale_shift_table", 2, c.dim1));
  VELKOR_TRY(t2, load_table_by_name(lookup, es + "scale_shift_table_2", 2, c.dim2));
  e.scale_shift_table = t1;
  e.scale_shift_table_2 = t2;
  // The final norms are never read from the checkpoint.
  VELKOR_TRY(g1, ones(c.dim1));
  VELKOR_TRY(g2, ones(c.dim2));
  // The by-path route fills these same weights from the parameters named gamma; here they are ones
  // in every case.
  for (LayerNorm* n : {&e.norm_out, &e.norm_out_2}) {
    n->eps = kFlowNormEps;
    n->affine = false;
  }
  e.norm_out.width = c.dim1;
  e.norm_out_2.width = c.dim2;
  e.norm_out.weight = g1;
  e.norm_out_2.weight = g2;
  return m;
}

Result<FlowMatching> load_flow_matching_by_path(std::vector<weights::TensorSnapshot> snapshots,
                                                const FlowMatchingConfig& config) {
  VELKOR_TRY(store, weights::WeightStore::from_snapshots(std::move(snapshots)));
  // The walk is given pointers to the fields of m, so m must stay in place, and its block and
  // codebook lists must not be resized, until apply has run.
  FlowMatching m = flow_matching_shell(config);
  weights::RecordWalk walk;
  visit_flow_matching(walk, m);
  weights::ApplyOptions options;
  options.validate = true;
  // One missing parameter fails the whole load. That is what lets load_flow_matching fall back to
  // the by-name route instead of accepting a half-filled tree.
  options.allow_partial = false;
  VELKOR_TRY(report, weights::apply(store, walk, options));
  (void)report;
  return m;
}

Result<FlowMatching> load_flow_matching(const std::string& path, const FlowMatchingConfig& config,
                                        tensor::Generator& gen) {
  // First way; its failure only selects the second.
  if (auto listed = weights::burnpack::open_and_list(path)) {
    if (auto m = load_flow_matching_by_path(std::move(*listed), config)) {
      // Once the by-path load has succeeded, a failure to fold is returned to the caller and does
      // not start the second way.
      VELKOR_CHECK(fold_for_inference(*m));
      return std::move(*m);
    }
  }
  // The first listing was moved into the by-path attempt, so the file is listed again. That
  // attempt never touches gen, so the draws below start from the state the caller passed in.
  VELKOR_TRY(lookup, snapshot_lookup(path));
  VELKOR_TRY(m, load_flow_matching_by_name(lookup, config, gen));
  VELKOR_CHECK(fold_for_inference(m));
  return m;
}

Result<FlowMatching> load_flow_matching(const std::string& path, tensor::Device device) {
  VELKOR_TRY(m, load_flow_matching(path, FlowMatchingConfig::production(), device.generator()));
  // Moving after the fold means that the separate q, k and v weights, already released, are not
  // transferred.
  if (!device.is_cpu()) VELKOR_CHECK(move_to_device(m, device));
  return m;
}

}  // namespace velkor::heartcodec

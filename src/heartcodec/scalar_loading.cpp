// Loading the ScalarModel from heartcodec.bpk: by record path, else by the
// checkpoint's names with a fresh layer wherever a tensor is absent or unusable.
#include <optional>

#include <fmt/format.h>

#include "heartcodec/files.h"
#include "heartcodec/flow_loading.h"
#include "heartcodec/scalar_model.h"
#include "weights/record.h"

namespace velkor::heartcodec {

using tensor::Tensor;

namespace {

// The stored tensor as a tensor of its first `rank` dimensions, when it has that
// many and exactly their product of values (a rank-0 or ragged tensor is unusable).
std::optional<Tensor> leading_dims(const std::optional<LookupTensor>& t, size_t rank) {
  // A tensor with more than `rank` dimensions still passes if the extra ones multiply to 1: with
  // rank 1, a stored [64, 1, 1] holding 64 values becomes [64], while [64, 2] holding 128 is
  // refused by the count check below.
  if (!t || t->shape.size() < rank) return std::nullopt;
  std::vector<int64_t> dims;
  uint64_t n = 1;
  for (size_t i = 0; i < rank; ++i) {
    // Both tests come before the multiplication: the first keeps the cast to int64_t in range, the
    // second stops the product from wrapping round to a number that happens to match the value
    // count. The zero test guards the division.
    if (t->shape[i] > uint64_t(INT64_MAX) || (t->shape[i] != 0 && n > UINT64_MAX / t->shape[i])) return std::nullopt;
    n *= t->shape[i];
    dims.push_back(int64_t(t->shape[i]));
  }
  if (n != t->values.size()) return std::nullopt;
  auto out = Tensor::from_f32(tensor::Shape(std::span<const int64_t>(dims)), t->values);
  if (!out) return std::nullopt;
  return std::move(out).value();
}

struct WeightPair {
  Tensor g, v;
};

// The first complete (g, v) pair among the schemes, usable for a layer whose norm
// runs over dimension 0 of v: g must be [d0, 1, 1].
std::optional<WeightPair> find_pair(const TensorLookup& lookup,
                                    std::initializer_list<std::pair<std::string, std::string>> schemes) {
  // Order matters. A scheme with only one of its two names present is passed over, but the first
  // scheme with both names settles the result: if its tensors don't fit, the search ends empty
  // without trying the later schemes.
  for (const auto& [gname, vname] : schemes) {
    std::optional<LookupTensor> g = lookup(gname);
    if (!g) continue;
    std::optional<LookupTensor> v = lookup(vname);
    if (!v) continue;
    std::optional<Tensor> gt = leading_dims(g, 3), vt = leading_dims(v, 3);
    if (!gt || !vt || gt->shape() != tensor::Shape{vt->dim(0), 1, 1}) return std::nullopt;
    return WeightPair{std::move(*gt), std::move(*vt)};
  }
  return std::nullopt;
}

// A stored bias of `out` values; anything else counts as absent.
Tensor find_bias(const TensorLookup& lookup, const std::string& name, int64_t out) {
  // The undefined tensor returned here is a signal, not a failure: the from_tensors functions
  // replace it with a zero bias of the right width.
  std::optional<Tensor> b = leading_dims(lookup(name), 1);
  if (!b || b->dim(0) != out) return Tensor();
  return std::move(*b);
}

Result<PReLU> load_prelu(const TensorLookup& lookup, const std::string& name) {
  std::optional<Tensor> w = leading_dims(lookup(name), 1);
  // Only a single shared slope is accepted. A missing weight, or one slope per channel, gives the
  // fresh 0.25 slope instead of an error.
  if (!w || w->numel() != 1) return PReLU::fresh();
  return PReLU{std::move(*w)};
}

// Output channels of a stored weight-normalised layer (dimension `axis` of v),
// for sizing a fresh neighbour; the data is read and dropped.
std::optional<int64_t> stored_channels(const TensorLookup& lookup, const std::string& p, const std::string& layer,
                                       size_t axis) {
  // `layer` goes into the parametrizations names only, so an up_conv is found either as p.weight_g
  // or as p.layer.parametrizations. Axis 0 means output channels for a WNConv1d but input channels
  // for a transposed layer, whose v is [in, out, kernel]; callers rely on this to read a layer's
  // width from the one after it.
  std::optional<WeightPair> pair = find_pair(lookup, {{p + ".weight_g", p + ".weight_v"},
                                                      {p + layer + ".parametrizations.weight.original0",
                                                       p + layer + ".parametrizations.weight.original1"}});
  if (!pair) return std::nullopt;
  return pair->v.dim(int(axis));
}

Result<WNConv1d> load_wn_conv1d_by_name(const TensorLookup& lookup, const std::string& p, int64_t in, int64_t out,
                                        int64_t kernel, int64_t padding, bool causal) {
  std::optional<WeightPair> pair = find_pair(
      lookup, {{p + ".weight_g", p + ".weight_v"},
               {p + ".parametrizations.weight.original0", p + ".parametrizations.weight.original1"}});
  // `in`, `out` and `padding` matter only on this fresh path. A stored pair brings its own channel
  // counts, which is why the bias is checked against v and not against `out`.
  if (!pair) return WNConv1d::fresh(in, out, kernel, padding, 1, causal);
  Tensor bias = find_bias(lookup, p + ".bias", pair->v.dim(0));
  return WNConv1d::from_tensors(std::move(pair->g), std::move(pair->v), std::move(bias), kernel, 1, causal);
}

Result<WNConv1d> load_unit_conv_by_name(const TensorLookup& lookup, const std::string& p, int64_t channels,
                                        int64_t kernel, int64_t dilation) {
  std::optional<WeightPair> pair = find_pair(
      lookup, {{p + ".weight_g", p + ".weight_v"},
               {p + ".parametrizations.weight.original0", p + ".parametrizations.weight.original1"}});
  // A fresh layer has zero weight and bias. When conv2 of a unit is fresh, its branch yields
  // zeros, PReLU keeps them zero, and the residual addition passes the input through unchanged.
  if (!pair) return WNConv1d::fresh(channels, channels, kernel, dilation * (kernel / 2), dilation, true);
  Tensor bias = find_bias(lookup, p + ".bias", pair->v.dim(0));
  return WNConv1d::from_tensors(std::move(pair->g), std::move(pair->v), std::move(bias), kernel, dilation, true);
}

// The channels a block puts out when its up_conv is not stored: from its units,
// else from what follows it.
int64_t block_output_channels(const TensorLookup& lookup, const std::string& p, const std::string& next_up_conv,
                              const std::string& post, int64_t fallback) {
  // Units add their output to their input, so each convolution in them has the block's output
  // width; the first one stored is enough to know it.
  for (int i = 0; i < 5; ++i)
    for (const char* conv : {".conv1", ".conv2"})
      if (auto c = stored_channels(lookup, fmt::format("{}.convs.{}{}", p, i, conv), "", 0)) return *c;
  // The next block's up_conv takes in what this block puts out, hence axis 0 of its v. Only the
  // last block has an empty next_up_conv, and there the post-processor's input width, dimension 1
  // of its plain weight, answers instead.
  if (!next_up_conv.empty()) {
    if (auto c = stored_channels(lookup, next_up_conv, ".layer", 0)) return *c;
  } else if (std::optional<Tensor> w = leading_dims(lookup(post + ".conv.weight"), 3)) {
    return w->dim(1);
  }
  return fallback;
}

Result<ResDecoderBlock> load_res_decoder_block_by_name(const TensorLookup& lookup, const std::string& p, int64_t in,
                                                       int64_t fallback_out, int64_t stride,
                                                       const std::string& next_up_conv, const std::string& post) {
  // Two strides per kernel is the shape that WNConvTranspose1d::prepare needs for its fast path; a
  // stride of 5 gives a kernel of 10.
  const int64_t kernel = 2 * stride;
  const std::string u = p + ".up_conv";
  ResDecoderBlock block;
  std::optional<WeightPair> pair =
      find_pair(lookup, {{u + ".weight_g", u + ".weight_v"},
                         {u + ".layer.parametrizations.weight.original0", u + ".layer.parametrizations.weight.original1"}});
  int64_t out = 0;
  if (pair) {
    // Transposed weights are [in, out, kernel], so the output width is dimension 1 here, where a
    // WNConv1d has it in dimension 0. This width then sizes fresh convolutions in the units below.
    out = pair->v.dim(1);
    Tensor bias = find_bias(lookup, u + ".layer.bias", out);
    VELKOR_TRY(up, WNConvTranspose1d::from_tensors(std::move(pair->g), std::move(pair->v), std::move(bias), kernel,
                                                   stride, true));
    block.up_conv = std::move(up);
  } else {
    out = block_output_channels(lookup, p, next_up_conv, post, fallback_out);
    VELKOR_TRY(up, WNConvTranspose1d::fresh(in, out, kernel, stride, kernel / 2));
    block.up_conv = std::move(up);
  }
  for (int i = 0; i < 5; ++i) {
    const std::string q = fmt::format("{}.convs.{}", p, i);
    const int64_t d = kUnitDilations[i];
    ResidualUnit unit;
    VELKOR_TRY(c1, load_unit_conv_by_name(lookup, q + ".conv1", out, 7, d));
    VELKOR_TRY(c2, load_unit_conv_by_name(lookup, q + ".conv2", out, 1, 1));
    VELKOR_TRY(a1, load_prelu(lookup, q + ".activation1.weight"));
    VELKOR_TRY(a2, load_prelu(lookup, q + ".activation2.weight"));
    unit.conv1 = std::move(c1), unit.conv2 = std::move(c2);
    unit.activation1 = std::move(a1), unit.activation2 = std::move(a2);
    block.convs.push_back(std::move(unit));
  }
  return block;
}

Result<PostProcessor> load_post_processor_by_name(const TensorLookup& lookup, const std::string& p, int64_t channels,
                                                  int64_t upsample_factor) {
  PostProcessor post;
  post.upsample_factor = upsample_factor;
  // This convolution is stored as a plain weight, with no g and v to fold. `channels` is used only
  // when the weight is absent.
  if (std::optional<Tensor> w = leading_dims(lookup(p + ".conv.weight"), 3)) {
    Tensor bias = find_bias(lookup, p + ".conv.bias", w->dim(0));
    VELKOR_TRY(conv, PlainConv1d::from_tensors(std::move(*w), std::move(bias)));
    post.conv = std::move(conv);
  } else {
    VELKOR_TRY(conv, PlainConv1d::fresh(channels));
    post.conv = std::move(conv);
  }
  VELKOR_TRY(act, load_prelu(lookup, p + ".activation.weight"));
  post.activation = std::move(act);
  return post;
}

}  // namespace

Result<ScalarModel> load_scalar_model_by_name(const TensorLookup& lookup, const ScalarModelConfig& cfg) {
  // The checks guarantee six channel counts and five strides, which the fixed indices below depend
  // on.
  VELKOR_CHECK(cfg.validate());
  auto prefix = [](size_t i) { return fmt::format("scalar_model.decoder.{}", i); };
  ScalarModel m;
  // Fresh layers are sized from the stored weights around them, and from the
  // fixed sizes only where nothing is stored.
  int64_t c0 = cfg.channels[0];
  // The stored decoder.0 decides its own width; failing that, the input width of the first up_conv
  // does, so that a fresh decoder.0 still fits the block after it.
  if (auto c = stored_channels(lookup, prefix(0), "", 0)) c0 = *c;
  else if (auto n = stored_channels(lookup, prefix(1) + ".up_conv", ".layer", 0)) c0 = *n;
  VELKOR_TRY(d0, load_wn_conv1d_by_name(lookup, prefix(0), cfg.latent_channels, c0, 5, 2, false));
  m.decoder_0 = std::move(d0);
  // From here on the width is carried from the layer just built, not from the configuration, so a
  // checkpoint with other widths still gives fresh layers that join up.
  int64_t channels = m.decoder_0.out;
  for (size_t i = 0; i < 5; ++i) {
    // Block i lives at decoder.(i + 1), so its successor is decoder.(i + 2): block 0 looks at
    // decoder.2.up_conv. Block 4 has no successor and passes an empty name, which sends the width
    // search to decoder.6.
    const std::string next = i + 1 < 5 ? prefix(i + 2) + ".up_conv" : std::string();
    VELKOR_TRY(block, load_res_decoder_block_by_name(lookup, prefix(i + 1), channels, cfg.channels[i + 1],
                                                     cfg.strides[i], next, prefix(6)));
    channels = block.up_conv.out;
    m.blocks.push_back(std::move(block));
  }
  VELKOR_TRY(post, load_post_processor_by_name(lookup, prefix(6), channels, cfg.upsample_factor));
  m.decoder_6 = std::move(post);
  VELKOR_TRY(d7, load_wn_conv1d_by_name(lookup, prefix(7), m.decoder_6.conv.weight.dim(0), 1, 7, 3, true));
  m.decoder_7 = std::move(d7);
  // Must come after the last layer is set, since the phase weights are computed from the folded
  // weights.
  VELKOR_CHECK(m.prepare());
  return m;
}

Result<ScalarModel> load_scalar_model_from(const std::string& bpk_path, const ScalarModelConfig& config) {
  // The record-path attempt fails silently: any reason leads to the names.
  if (auto store = weights::WeightStore::open_burnpack(bpk_path)) {
    // A model leaves this branch only when complete; a failed attempt is discarded whole, so no
    // half-filled layer reaches the load by names.
    if (auto model = load_scalar_model_by_path(*store, config)) return model;
  }
  VELKOR_TRY(lookup, snapshot_lookup(bpk_path));
  return load_scalar_model_by_name(lookup, config);
}

Result<ScalarModel> load_scalar_model(const std::string& codec_dir, const tensor::Device& device) {
  VELKOR_TRY(model, load_scalar_model_from(join_path(codec_dir, "heartcodec.bpk"), ScalarModelConfig::production()));
  // The model is already folded and prepared at this point, and to_device carries the phase
  // weights along, so nothing has to be rebuilt after the move.
  VELKOR_CHECK(model.to_device(device));
  return model;
}

}  // namespace velkor::heartcodec

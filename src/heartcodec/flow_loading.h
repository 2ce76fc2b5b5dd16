// Loading `FlowMatching` from heartcodec.bpk.
//
// Two ways, in order: the file's tensors applied to the tree by its own record
// paths (every parameter must be there, with its shape), and when that fails for
// any reason, a build tensor by tensor from the checkpoint names
// "flow_matching.<path>", which accepts linear weights in either orientation and
// gives every tensor the file lacks a fixed default. Only an unreadable file is an
// error. Either way the tree is folded for inference before it is returned.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "heartcodec/flow_records.h"
#include "tensor/device.h"
#include "tensor/random.h"
#include "weights/snapshot.h"

namespace velkor::heartcodec {

struct LookupTensor {
  std::vector<float> values;    // row-major
  std::vector<uint64_t> shape;  // as stored
};

// Name -> values and stored shape; absent when the file lacks the name, its data
// cannot be read or it is not stored as f32 (no conversion is made).
class TensorLookup {
 public:
  explicit TensorLookup(std::vector<weights::TensorSnapshot> directory);
  std::optional<LookupTensor> operator()(const std::string& name) const;

 private:
  std::vector<weights::TensorSnapshot> directory_;  // sorted by path
};

// "failed to read burnpack snapshots" caused by the reader's error.
Result<TensorLookup> snapshot_lookup(const std::string& path);

// By-name loaders; none fails (every missing or ill-shaped tensor takes its
// default). Fresh convolutions draw from `gen`.
Result<Linear> load_linear_by_name(const TensorLookup& lookup, const std::string& name, int64_t in, int64_t out);
Result<ProjectLayer> load_project_layer_by_name(const TensorLookup& lookup, const std::string& prefix, int64_t in,
                                                int64_t out, tensor::Generator& gen);
Result<TransformerBlock> load_transformer_block_by_name(const TensorLookup& lookup, const std::string& prefix,
                                                        int64_t dim, int64_t n_heads, int64_t head_dim);
Result<RmsNorm> load_rms_norm_by_name(const TensorLookup& lookup, const std::string& name, int64_t dim);
Result<AdaLayerNormSingle> load_ada_layer_norm_by_name(const TensorLookup& lookup, const std::string& prefix,
                                                       int64_t time_features, int64_t dim);
Result<tensor::Tensor> load_table_by_name(const TensorLookup& lookup, const std::string& name, int64_t rows,
                                          int64_t cols);

// The whole second way.
Result<FlowMatching> load_flow_matching_by_name(const TensorLookup& lookup, const FlowMatchingConfig& config,
                                                tensor::Generator& gen);

// The first way alone: the tree filled from `snapshots` by record path, or the
// reason it could not be.
Result<FlowMatching> load_flow_matching_by_path(std::vector<weights::TensorSnapshot> snapshots,
                                                const FlowMatchingConfig& config);

// Both ways over a burnpack file, folded. Fresh layers draw from the device's
// generator (seeded by the flow stage before it loads).
Result<FlowMatching> load_flow_matching(const std::string& path, tensor::Device device);
Result<FlowMatching> load_flow_matching(const std::string& path, const FlowMatchingConfig& config,
                                        tensor::Generator& gen);

}  // namespace velkor::heartcodec

// The flow side's PyTorch reference (flow_oracle.py): its records, and the
// hashed weights both sides compute from each tensor path.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "heartcodec/flow_records.h"
#include "support/reference_records.h"
#include "tensor/tensor.h"
#include "weights/record.h"

namespace velkor::heartcodec::testing {

// In each stage heads times head width equals the stage width: 2 x 8 = 16 and 2 x 12 = 24. The
// Python script is given only a configuration name, so its own sizes must change together with
// these.
inline FlowMatchingConfig tiny_config() {
  FlowMatchingConfig c;
  c.latent_dim = 8;
  c.cond_dim = 12;
  c.codebook_dim = 4;
  c.codebook_count = 3;
  c.codebook_size = 10;
  c.time_features = 512;
  c.dim1 = 16, c.blocks1 = 2, c.heads1 = 2, c.head_dim1 = 8;
  c.dim2 = 24, c.blocks2 = 1, c.heads2 = 2, c.head_dim2 = 12;
  return c;
}

// The real widths with one block per stage.
inline FlowMatchingConfig wide_config() {
  FlowMatchingConfig c = FlowMatchingConfig::production();
  c.blocks1 = 1;
  c.blocks2 = 1;
  return c;
}

using Records = velkor::testing::ReferenceRecords;

// Generates (once per build, under a lock) and reads the records of one config.
inline const Records* oracle_records(const std::string& config) {
  // Entries are never freed, so a returned pointer stays valid until the process ends.
  static std::map<std::string, Records*> cache;
  if (auto it = cache.find(config); it != cache.end()) return it->second;
  const std::string script = std::string(VELKOR_TEST_SOURCE_DIR) + "/flow_oracle.py";
  const std::string out = std::string(VELKOR_TEST_BINARY_DIR) + "/flow_oracle_" + config + ".bin";
  Records* r = nullptr;
  if (velkor::testing::generate_once(out, script, [&] { return velkor::testing::run_python_into(script, config, out); }))
    if (auto records = velkor::testing::read_reference_records(out)) r = new Records(std::move(*records));
  // A failure is stored too, as null: later calls for that configuration return null at once
  // instead of starting Python again, and callers must check for it.
  cache[config] = r;
  return r;
}

// A base-131 polynomial hash kept below 1000003. "ab" gives 97 * 131 + 98 = 12805, and "abc" gives
// 1677554, reduced to 677551. Reading bytes as unsigned keeps the result the same where char is
// signed.
inline uint64_t path_seed(const std::string& path) {
  uint64_t s = 0;
  for (unsigned char b : path) s = (s * 131 + b) % 1000003;
  return s;
}

// The same rule as flow_oracle.py's param_scale.
inline void param_scale(const std::string& path, const std::vector<uint64_t>& shape, double& scale, double& offset) {
  // The part after the last dot, or the whole path when there is none.
  std::string last = path.substr(path.rfind('.') == std::string::npos ? 0 : path.rfind('.') + 1);
  auto ends_with = [&](const std::string& s) {
    return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
  };
  offset = 0.0;
  // The first matching branch wins, so names are tested before shapes: a bias gets 0.1 whatever
  // its size. Values here are centred on 1 and lie between 0.9 and 1.1.
  if (ends_with("norm.weight") || last == "gamma") {
    scale = 0.1, offset = 1.0;
  } else if (last.find("scale_shift_table") != std::string::npos) {
    scale = 0.1;
  } else if (last == "zero_cond_embedding1" || path.find("_codebook") != std::string::npos) {
    scale = 1.0;
  } else if (last == "bias") {
    scale = 0.1;
  } else if (shape.size() == 3) {
    // Shape {16, 8, 3} gives 1 / sqrt(24), about 0.204; the first dimension does not count.
    scale = 1.0 / std::sqrt(double(shape[1] * shape[2]));
  } else {
    // Here the first dimension alone decides: {16, 24} gives 0.25.
    scale = 1.0 / std::sqrt(double(shape[0]));
  }
}

inline std::vector<float> hashed_values(const std::string& path, const std::vector<uint64_t>& shape) {
  uint64_t n = 1;
  for (uint64_t d : shape) n *= d;
  double scale, offset;
  param_scale(path, shape, scale, offset);
  const float fs = float(scale), fo = float(offset);
  const int64_t seed = int64_t(path_seed(path));
  std::vector<float> v(n);
  for (uint64_t k = 0; k < n; ++k) {
    // Both terms are positive, so the remainder is never negative and h % 2001 lies in 0 to 2000,
    // which the next line maps to -1 to 1. For path "a" and k = 0, h is 2658364552 and the
    // remainder 34, so u is -0.966; with shape {4} the scale is 0.5 and the value -0.483.
    int64_t h = (int64_t(k + 1) * 2654435761LL + seed * 40503) % 4294967296LL;
    float u = float(h % 2001 - 1000) / 1000.0f;
    v[k] = u * fs + fo;
  }
  return v;
}

// The tree with every parameter hashed from its path, folded.
inline FlowMatching hashed_model(const FlowMatchingConfig& config) {
  FlowMatching m = flow_matching_shell(config);
  weights::RecordWalk walk;
  visit_flow_matching(walk, m);
  for (const auto& p : walk.params()) {
    std::vector<float> v = hashed_values(p.path, p.spec.shape);
    std::vector<int64_t> dims(p.spec.shape.begin(), p.spec.shape.end());
    // Must come before the move below, which leaves v empty.
    auto t = tensor::Tensor::from_f32(tensor::Shape(dims), v);
    EXPECT_TRUE(t.has_value()) << p.path;
    auto bytes = std::make_shared<std::vector<float>>(std::move(v));
    weights::TensorData data;
    data.dtype = weights::ElementType::F32;
    data.shape = p.spec.shape;
    data.bytes.data = reinterpret_cast<const std::byte*>(bytes->data());
    data.bytes.size = bytes->size() * 4;
    // The data pointer is a bare address into this vector; sharing ownership keeps it valid for as
    // long as the receiver holds the keepalive.
    data.bytes.keepalive = bytes;
    auto st = p.sink(data);
    EXPECT_TRUE(st.has_value()) << p.path;
  }
  // Folding comes last, once every sink has received its values, since it works on the loaded
  // weights.
  auto st = fold_for_inference(m);
  EXPECT_TRUE(st.has_value());
  return m;
}

// max |a − b| / max(1, max |b|)
inline double relative_error(const tensor::Tensor& a, const tensor::Tensor& b) {
  auto av = a.to_f32_vector(), bv = b.to_f32_vector();
  // Only the number of values is compared, so tensors of different shapes but equal size pass this
  // point.
  if (av.size() != bv.size()) return INFINITY;
  double m = 0.0, e = 0.0;
  for (size_t i = 0; i < av.size(); ++i) {
    m = std::max(m, std::fabs(double(bv[i])));
    e = std::max(e, std::fabs(double(av[i]) - double(bv[i])));
    // std::max(e, NaN) returns e, so a NaN on one side would otherwise vanish from the result. NaN
    // at the same index on both sides counts as agreement.
    if (std::isnan(av[i]) != std::isnan(bv[i])) return INFINITY;
  }
  // The floor of 1 makes the error absolute for small references: a difference of 0.01 stays 0.01
  // when the peak is 0.5 but becomes 0.0025 when it is 4.
  return e / std::max(1.0, m);
}

}  // namespace velkor::heartcodec::testing

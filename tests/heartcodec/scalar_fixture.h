// Tiny ScalarModel checkpoints and the PyTorch reference run on them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixture_writer.h"
#include "heartcodec/scalar_model.h"
#include "support/process.h"
#include "test_util.h"

namespace velkor::heartcodec::testing {

namespace fx = weights::fixtures;

// Narrow, with the production strides (1920 samples per frame).
inline ScalarModelConfig tiny_scalar_config() {
  // Only the widths are changed; the strides keep their defaults, so output lengths are those of
  // the full model.
  ScalarModelConfig c;
  c.latent_channels = 4;
  c.channels = {8, 6, 6, 4, 4, 3};
  return c;
}

// The values are stored flat, and their number must equal the product of the shape.
struct NamedTensor {
  std::string path;  // record path
  std::vector<uint64_t> shape;
  std::vector<float> values;
};

// Every parameter of the record walk, seeded random values (uniform in [-1, 1)).
inline std::vector<NamedTensor> random_scalar_weights(const ScalarModelConfig& cfg, uint64_t seed) {
  // The fresh model supplies only paths and shapes; its own values are not used.
  ScalarModel m = ScalarModel::fresh(cfg).value();
  weights::RecordWalk walk;
  visit_scalar_model(walk, m);
  std::vector<NamedTensor> out;
  for (size_t i = 0; i < walk.params().size(); ++i) {
    const auto& p = walk.params()[i];
    uint64_t n = 1;
    for (uint64_t d : p.spec.shape) n *= d;
    // Every tensor gets its own seed: with seed 2, parameter 5 uses 2005. Sets made from different
    // seeds stay apart as long as a model has fewer than 1000 parameters.
    auto bytes = fx::fill_bytes(weights::ElementType::F32, n, fx::Fill::random(seed * 1000 + i)).value();
    std::vector<float> v(n);
    std::memcpy(v.data(), bytes.data(), 4 * n);
    out.push_back({p.path, p.spec.shape, std::move(v)});
  }
  return out;
}

inline Status write_burnpack_of(const std::string& path, const std::vector<NamedTensor>& tensors) {
  // Explicit values (the fixture writer only fills from seeds): the raw pieces.
  std::vector<fx::RawDescriptor> desc;
  std::vector<std::byte> data;
  for (const NamedTensor& t : tensors) {
    while (data.size() % 64) data.push_back(std::byte{0});
    fx::RawDescriptor d;
    d.path = t.path;
    d.dtype = "F32";
    d.shape = t.shape;
    // Taken after the padding, so each tensor starts on a multiple of 64, while its end excludes
    // the padding that follows. A first tensor of 3 floats covers bytes 0 to 12 and the next one
    // starts at 64.
    d.start = data.size();
    const auto* b = reinterpret_cast<const std::byte*>(t.values.data());
    data.insert(data.end(), b, b + 4 * t.values.size());
    d.end = data.size();
    desc.push_back(std::move(d));
  }
  auto meta = fx::burnpack_metadata(desc, {"metadata"});
  return fx::write_file(path, fx::assemble_burnpack(meta, data));
}

// Runs scalar_reference.py; the result as floats.
inline std::vector<float> torch_scalar_reference(const std::string& dir, const ScalarModelConfig& cfg,
                                                 const std::vector<NamedTensor>& tensors,
                                                 const std::vector<std::pair<std::vector<uint64_t>, std::vector<float>>>& windows,
                                                 const std::string& mode, uint64_t target = 0) {
  // Weights and inputs go into two raw float files, and this JSON tells the script where each
  // tensor lies in them. All three must be written before the script starts.
  nlohmann::json spec;
  spec["config"] = {{"latent_channels", cfg.latent_channels},
                    {"channels", cfg.channels},
                    {"strides", cfg.strides},
                    {"upsample_factor", cfg.upsample_factor}};
  std::string wbytes;
  // Created as an object explicitly, since an untouched json value would be written as null when
  // there are no tensors.
  nlohmann::json tj = nlohmann::json::object();
  for (const NamedTensor& t : tensors) {
    // The offset counts floats, not bytes, and is taken before the append: after a first tensor of
    // 12 values the next entry starts at 12.
    tj[t.path] = {wbytes.size() / 4, t.shape};
    wbytes.append(reinterpret_cast<const char*>(t.values.data()), 4 * t.values.size());
  }
  std::string ibytes;
  // The windows are an array because their order matters; the tensors are looked up by path.
  nlohmann::json wj = nlohmann::json::array();
  for (const auto& [shape, values] : windows) {
    wj.push_back({ibytes.size() / 4, shape});
    ibytes.append(reinterpret_cast<const char*>(values.data()), 4 * values.size());
  }
  velkor::testing::write_file(dir + "/ref_weights.bin", wbytes);
  velkor::testing::write_file(dir + "/ref_inputs.bin", ibytes);
  spec["weights"] = dir + "/ref_weights.bin";
  spec["inputs"] = dir + "/ref_inputs.bin";
  spec["tensors"] = tj;
  spec["windows"] = wj;
  spec["mode"] = mode;
  spec["target"] = target;
  velkor::testing::write_file(dir + "/ref_spec.json", spec.dump());
  EXPECT_TRUE(run_python("scalar_reference.py", "'" + dir + "/ref_spec.json' '" + dir + "/ref_out.bin'"));
  std::string out = velkor::testing::read_file(dir + "/ref_out.bin");
  std::vector<float> v(out.size() / 4);
  std::memcpy(v.data(), out.data(), v.size() * 4);
  return v;
}

// Largest |a - b| relative to the largest |b| (at least 1e-3 of scale).
inline double relative_error(const std::vector<float>& a, const std::vector<float>& b) {
  // The floor on the scale avoids dividing by zero when the reference is silent.
  double worst = 0, scale = 1e-3;
  for (float x : b) scale = std::max(scale, double(std::fabs(x)));
  // Only the common length is compared, so callers must check that the sizes match. For a = {1,
  // 2.1} and b = {1, 2} the result is about 0.1 / 2 = 0.05.
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, double(std::fabs(a[i] - b[i])));
  return worst / scale;
}

// The same n and seed give the same values on every call, so a test can rebuild its input instead
// of storing it. The scale is applied after the draw.
inline std::vector<float> seeded_inputs(size_t n, uint64_t seed, float scale = 1.0f) {
  auto bytes = fx::fill_bytes(weights::ElementType::F32, n, fx::Fill::random(seed)).value();
  std::vector<float> v(n);
  std::memcpy(v.data(), bytes.data(), 4 * n);
  for (float& x : v) x *= scale;
  return v;
}

}  // namespace velkor::heartcodec::testing

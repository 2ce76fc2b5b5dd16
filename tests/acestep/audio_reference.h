// The tiny audio model set and the PyTorch reference outputs of audio_reference.py,
// generated once per build tree (one test process writes while the others wait),
// and the comparisons the audio tests share.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/reference_records.h"
#include "tensor/tensor.h"
#include "weights/record.h"
#include "weights/tensor_convert.h"

namespace velkor::acestep::testing {

class AudioReference {
 public:
  // nullptr when PyTorch could not produce the set.
  static const AudioReference* get() {
    // The static is initialised once, so a nullptr from a failed script is remembered too and the
    // script is not run again in this process.
    static AudioReference* r = load();
    return r;
  }

  // The set, or a failed test and an abort: without it no audio test can run.
  static const AudioReference& need() {
    const AudioReference* r = get();
    if (!r) {
      ADD_FAILURE() << "the PyTorch reference could not be generated";
      std::abort();
    }
    return *r;
  }

  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  const tensor::Tensor& operator[](const std::string& name) const {
    auto it = records_.find(name);
    if (it == records_.end()) {
      ADD_FAILURE() << "missing reference record " << name;
      static tensor::Tensor empty;
      return empty;
    }
    return it->second;
  }

 private:
  static AudioReference* load() {
    const std::string script = std::string(VELKOR_SOURCE_ROOT) + "/tests/acestep/audio_reference.py";
    const std::string dir = "acestep_audio_reference";
    // The script writes the model files and reference.bin into the directory.
    if (!velkor::testing::generate_once(dir + "/reference.bin", script, [&] {
          return std::system(("/usr/bin/python3 '" + script + "' '" + dir + "'").c_str()) == 0;
        }))
      return nullptr;
    auto records = velkor::testing::read_reference_records(dir + "/reference.bin");
    if (!records) return nullptr;
    auto* r = new AudioReference();
    char cwd[4096];
    r->dir_ = std::string(::getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + dir;
    r->records_ = std::move(*records);
    return r;
  }

  std::string dir_;
  std::map<std::string, tensor::Tensor> records_;
};

inline double rms_of(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return v.empty() ? 0.0 : std::sqrt(s / double(v.size()));
}

// Largest absolute difference over the reference's RMS; infinite for another shape.
inline double error_of(const tensor::Tensor& got, const tensor::Tensor& want) {
  if (!got.defined() || !(got.shape() == want.shape())) return INFINITY;
  auto g = got.to_f32_vector(), w = want.to_f32_vector();
  double m = 0;
  for (size_t i = 0; i < g.size(); ++i) {
    // std::max(m, NaN) keeps m, so without this check a NaN in the output would go unnoticed.
    if (!std::isfinite(g[i])) return INFINITY;
    m = std::max(m, std::abs(double(g[i]) - w[i]));
  }
  // The floor avoids a division by zero for an all-zero reference.
  return m / std::max(rms_of(w), 1e-30);
}

// The silence latent of a burnpack file as f32.
inline tensor::Tensor read_latent(const std::string& path, const std::string& name = "silence_latent") {
  auto store = weights::WeightStore::open_burnpack(path);
  EXPECT_TRUE(store.has_value());
  if (!store) return {};
  const weights::TensorSnapshot* s = store->find(name);
  EXPECT_NE(s, nullptr);
  if (!s) return {};
  auto data = s->read();
  auto t = weights::to_tensor(*data);
  return t ? *t : tensor::Tensor();
}

}  // namespace velkor::acestep::testing

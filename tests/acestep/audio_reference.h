// The tiny audio model set and the PyTorch reference outputs of audio_reference.py,
// generated once per build tree (one test process writes while the others wait),
// and the comparisons the audio tests share.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tensor/tensor.h"
#include "weights/record.h"
#include "weights/tensor_convert.h"

namespace velkor::acestep::testing {

// Hands out reference tensors by record name from a map that is filled once per process. The first
// get() runs load(), which takes a file lock, runs the Python script if its output is missing or
// older than the script, and parses reference.bin into records_. The functions below turn tensors
// into a relative error and read a latent from a weight file, so that tests can compare results
// with the records.
class AudioReference {
 public:
  // nullptr when PyTorch could not produce the set.
  static const AudioReference* get() {
    // The static is initialised once, so a nullptr from a failed script is remembered too and the
    // script is not run again in this process.
    static AudioReference* r = load();
    return r;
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
    int fd = ::open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Blocks while another process holds the lock. It is released by closing the descriptor, after
    // the records are parsed, so a waiting process finds a finished file.
    if (fd >= 0) ::flock(fd, LOCK_EX);
    struct stat so {}, ss {};
    const std::string out = dir + "/reference.bin";
    bool fresh = ::stat(out.c_str(), &so) == 0 && ::stat(script.c_str(), &ss) == 0 && so.st_mtime >= ss.st_mtime;
    if (!fresh) {
      std::string cmd = "/usr/bin/python3 '" + script + "' '" + dir + "'";
      if (std::system(cmd.c_str()) != 0) {
        if (fd >= 0) ::close(fd);
        return nullptr;
      }
    }
    auto* r = new AudioReference();
    char cwd[4096];
    r->dir_ = std::string(::getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + dir;
    std::ifstream f(out, std::ios::binary);
    for (;;) {
      uint16_t nl;
      // A record is a u16 name length, the name, a u8 code length, the code, a u8 rank, i64 dims,
      // a u64 byte count and the data. A name of 3 letters with f32 data of shape {1, 9, 4} takes
      // 2+3+1+3+1+24+8+144 = 186 bytes.
      if (!f.read(reinterpret_cast<char*>(&nl), 2)) break;
      std::string name(nl, '\0');
      f.read(name.data(), nl);
      uint8_t cl;
      f.read(reinterpret_cast<char*>(&cl), 1);
      std::string code(cl, '\0');
      f.read(code.data(), cl);
      uint8_t rank;
      f.read(reinterpret_cast<char*>(&rank), 1);
      std::vector<int64_t> dims(rank);
      f.read(reinterpret_cast<char*>(dims.data()), 8 * rank);
      uint64_t len;
      f.read(reinterpret_cast<char*>(&len), 8);
      std::string bytes(len, '\0');
      f.read(bytes.data(), std::streamsize(len));
      auto dtype = code == "f32" ? tensor::DType::F32 : tensor::DType::I64;
      auto t = tensor::Tensor::from_host(dtype, tensor::Shape(std::span<const int64_t>(dims)), bytes.data(), len);
      // A record that cannot become a tensor is left out and shows up later as a missing name.
      if (t) r->records_[name] = *t;
    }
    if (fd >= 0) ::close(fd);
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

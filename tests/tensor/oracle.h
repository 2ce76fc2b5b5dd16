// Loads the PyTorch reference records written by torch_oracle.py (generated on
// first use into the build tree) and compares tensors within a tolerance.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tensor/tensor.h"

namespace velkor::tensor::testing {

// Serves named reference tensors from one map per process and provides the assertions that tests
// apply to them. get() runs load() once; load() takes a file lock, regenerates the record file if
// it is missing or older than its script, and parses it into records_. VELKOR_NEED_ORACLE wraps
// get() and ends the calling test when it yields null. Once loaded, the map is not changed or
// freed, so references from operator[] stay valid until the process ends.
class Oracle {
 public:
  // nullptr when the reference could not be produced (the test then skips, or
  // fails under scripts/test where torch is installed).
  static const Oracle* get() {
    // The static also keeps a null result, so a failed load is not tried again within the process.
    static Oracle* o = load();
    return o;
  }

  bool has(const std::string& name) const { return records_.count(name) != 0; }
  const Tensor& operator[](const std::string& name) const {
    auto it = records_.find(name);
    if (it == records_.end()) {
      // A missing name marks the test as failed but lets it continue, and the static empty tensor
      // keeps the returned reference valid. Ask has() first for optional records.
      ADD_FAILURE() << "missing oracle record " << name;
      static Tensor empty;
      return empty;
    }
    return it->second;
  }

 private:
  static Oracle* load() {
    std::string out = VELKOR_TENSOR_ORACLE_OUT;
    // ctest runs every test in its own process, many at once: one generates the
    // records while the others wait on the lock.
    int lock_fd = open((out + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd >= 0) flock(lock_fd, LOCK_EX);
    // Releases the lock on every return path, including the early null ones. It stays held through
    // parsing as well as generation.
    struct Unlock {
      int fd;
      ~Unlock() {
        if (fd >= 0) {
          flock(fd, LOCK_UN);
          close(fd);
        }
      }
    } unlock{lock_fd};
    struct stat so {}, ss {};
    // If either stat call fails the file counts as stale; equal modification times count as fresh.
    bool fresh = stat(out.c_str(), &so) == 0 && stat(VELKOR_TENSOR_ORACLE_SCRIPT, &ss) == 0 &&
                 so.st_mtime >= ss.st_mtime;
    if (!fresh) {
      // The script writes to a per-process name and the rename puts the finished file in place, so
      // out never holds a half-written set.
      std::string tmp = out + ".tmp" + std::to_string(getpid());
      std::string cmd = std::string("/usr/bin/python3 '") + VELKOR_TENSOR_ORACLE_SCRIPT + "' '" + tmp + "'";
      if (std::system(cmd.c_str()) != 0 || std::rename(tmp.c_str(), out.c_str()) != 0) {
        std::remove(tmp.c_str());
        return nullptr;
      }
    }
    auto* o = new Oracle();
    std::ifstream f(out, std::ios::binary);
    // A record is a 2-byte name length, the name, a 1-byte type length, the type, a 1-byte rank, 8
    // bytes per dimension, an 8-byte data size and the data, with integers in host byte order. An
    // f32 tensor of shape 2x3 named "a/x" takes 2+3+1+3+1+16+8+24 = 58 bytes. The loop ends when
    // no further name length can be read.
    for (;;) {
      uint16_t nl;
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
      f.read(reinterpret_cast<char*>(dims.data()), std::streamsize(8 * rank));
      uint64_t nb;
      f.read(reinterpret_cast<char*>(&nb), 8);
      std::string raw(nb, '\0');
      f.read(raw.data(), std::streamsize(nb));
      DType t = code == "f32" ? DType::F32 : code == "bf16" ? DType::BF16 : code == "f16" ? DType::F16
              : code == "i64" ? DType::I64 : DType::Bool;
      auto r = Tensor::from_host(t, Shape(dims), raw.data(), raw.size());
      // One record that cannot become a tensor discards the whole set, and callers see it as
      // unavailable.
      if (!r) {
        delete o;
        return nullptr;
      }
      o->records_[name] = *r;
    }
    return o;
  }
  std::map<std::string, Tensor> records_;
};

// Use it directly in a test body: it declares o there, and FAIL and GTEST_SKIP return from the
// enclosing function. Setting VELKOR_ROOT turns the skip into a failure.
#define VELKOR_NEED_ORACLE(o)                                                        \
  const ::velkor::tensor::testing::Oracle* o = ::velkor::tensor::testing::Oracle::get(); \
  if (o == nullptr) {                                                                \
    if (std::getenv("VELKOR_ROOT") != nullptr) FAIL() << "PyTorch reference unavailable"; \
    GTEST_SKIP() << "PyTorch (/usr/bin/python3 with torch) not available";           \
  }

// |got - want| <= atol + rtol * |want| elementwise; NaN must match NaN, infinities exactly.
inline ::testing::AssertionResult close(const Tensor& got, const Tensor& want, double atol, double rtol) {
  // Equal shapes give both vectors the same length, which the loop relies on. Data types are not
  // compared.
  if (got.shape() != want.shape())
    return ::testing::AssertionFailure() << "shape " << got.shape().to_string() << " != " << want.shape().to_string();
  std::vector<float> g = got.to_f32_vector(), w = want.to_f32_vector();
  double worst = 0;
  size_t worst_i = 0, bad = 0;
  for (size_t i = 0; i < g.size(); ++i) {
    double a = g[i], b = w[i];
    bool ok;
    // With both tolerances 0, finite values must be equal, though -0 still matches +0. With 1e-5
    // for both, a wanted value of 100 allows a difference of about 0.00101.
    if (std::isnan(b)) ok = std::isnan(a);
    else if (std::isinf(b)) ok = a == b;
    else ok = std::fabs(a - b) <= atol + rtol * std::fabs(b);
    if (!ok) {
      ++bad;
      double e = std::fabs(a - b);
      // The negated test is also true when the difference is NaN, which e > worst would miss.
      if (!(e <= worst)) { worst = e; worst_i = i; }
    }
  }
  if (bad == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << bad << " of " << g.size() << " elements differ; worst at " << worst_i
                                       << ": got " << g[worst_i] << " want " << w[worst_i];
}

inline ::testing::AssertionResult same_bits(const Tensor& a, const Tensor& b) {
  if (a.shape() != b.shape() || a.dtype() != b.dtype())
    return ::testing::AssertionFailure() << "shape/type differ";
  // Comparing bytes tells -0 from +0 and one NaN pattern from another, which close() does not.
  if (std::memcmp(a.raw(), b.raw(), a.nbytes()) != 0) return ::testing::AssertionFailure() << "bits differ";
  return ::testing::AssertionSuccess();
}

template <typename T>
T unwrap(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error().message();
    return T();
  }
  return std::move(r).value();
}

}  // namespace velkor::tensor::testing

// Loads the PyTorch reference records written by torch_oracle.py (generated on
// first use into the build tree, tests/support/reference_records.h) and compares tensors within a tolerance.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>

#include "support/reference_records.h"
#include "tensor/tensor.h"

namespace velkor::tensor::testing {

// Holds named reference tensors for the tests, together with the checks that compare results
// against them. The first call of get() generates and reads the records; later calls return the
// same pointer, which stays null if that load failed. The macro turns a null pointer into a
// failure or a skip before a test looks up a tensor by name. Tensors are then compared by
// tolerance with close or byte for byte with same_bits.
class Oracle {
 public:
  // nullptr when the reference could not be produced (the test then skips, or
  // fails under scripts/test where torch is installed).
  static const Oracle* get() {
    static Oracle* o = load();
    return o;
  }

  bool has(const std::string& name) const { return records_.count(name) != 0; }
  const Tensor& operator[](const std::string& name) const {
    auto it = records_.find(name);
    if (it == records_.end()) {
      ADD_FAILURE() << "missing oracle record " << name;
      // The failure is non-fatal and the test goes on, so the returned reference needs an object
      // that outlives this call.
      static Tensor empty;
      return empty;
    }
    return it->second;
  }

 private:
  static Oracle* load() {
    const std::string out = VELKOR_TENSOR_ORACLE_OUT;
    const std::string script = VELKOR_TENSOR_ORACLE_SCRIPT;
    if (!velkor::testing::generate_once(out, script, [&] { return velkor::testing::run_python_into(script, "", out); }))
      return nullptr;
    auto records = velkor::testing::read_reference_records(out);
    if (!records) return nullptr;
    // Nothing deletes this object, so references handed out by operator[] stay valid until the
    // process ends.
    auto* o = new Oracle();
    o->records_ = std::move(*records);
    return o;
  }
  std::map<std::string, Tensor> records_;
};

// FAIL and GTEST_SKIP return from the enclosing function, so use this in a test body or another
// function returning void. The argument becomes the name of a variable declared in the caller's
// scope.
#define VELKOR_NEED_ORACLE(o)                                                        \
  const ::velkor::tensor::testing::Oracle* o = ::velkor::tensor::testing::Oracle::get(); \
  if (o == nullptr) {                                                                \
    if (std::getenv("VELKOR_ROOT") != nullptr) FAIL() << "PyTorch reference unavailable"; \
    GTEST_SKIP() << "PyTorch (/usr/bin/python3 with torch) not available";           \
  }

// |got - want| <= atol + rtol * |want| elementwise; NaN must match NaN, infinities exactly.
inline ::testing::AssertionResult close(const Tensor& got, const Tensor& want, double atol, double rtol) {
  if (got.shape() != want.shape())
    return ::testing::AssertionFailure() << "shape " << got.shape().to_string() << " != " << want.shape().to_string();
  std::vector<float> g = got.to_f32_vector(), w = want.to_f32_vector();
  double worst = 0;
  size_t worst_i = 0, bad = 0;
  for (size_t i = 0; i < g.size(); ++i) {
    double a = g[i], b = w[i];
    bool ok;
    if (std::isnan(b)) ok = std::isnan(a);
    else if (std::isinf(b)) ok = a == b;
    else ok = std::fabs(a - b) <= atol + rtol * std::fabs(b);
    if (!ok) {
      ++bad;
      double e = std::fabs(a - b);
      // The negated comparison also accepts a NaN difference, which `e > worst` would pass over.
      if (!(e <= worst)) { worst = e; worst_i = i; }
    }
  }
  if (bad == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << bad << " of " << g.size() << " elements differ; worst at " << worst_i
                                       << ": got " << g[worst_i] << " want " << w[worst_i];
}

// Stricter than equality of values: 0.0 and -0.0 differ here, while two NaNs match if their bytes
// do.
inline ::testing::AssertionResult same_bits(const Tensor& a, const Tensor& b) {
  if (a.shape() != b.shape() || a.dtype() != b.dtype())
    return ::testing::AssertionFailure() << "shape/type differ";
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

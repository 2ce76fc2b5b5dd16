// The device every GPU test runs on: one context for the test program, created
// under the validation layer; every test fails on any message the layer reports.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tensor/ops.h"
#include "tensor/vulkan/backend.h"
#include "tensor/vulkan/context.h"
#include "tensor/vulkan/ops.h"

namespace velkor::tensor::vulkan::testing {

// A static local of an inline function is one object for the whole program, so all test files that
// include this header share the same device. The slot stays empty until SetUpTestSuite fills it,
// and dev() dereferences it without a check.
inline std::optional<Device>& shared_device_slot() {
  static std::optional<Device> dev;
  return dev;
}

// Options that bring the binding and grid limits low enough for small tests to
// cross them; a second, unrestricted context checks the real limits.
inline Options small_limit_options() {
  Options o;
  o.validation = true;
  // Counted in f32 values, one binding holds 262144 of them, so a tensor with more than that
  // crosses the limit.
  o.max_storage_range = 1 << 20;  // 1 MiB bindings
  o.max_group_count = 64;         // 2-D grids past 64 groups
  o.block_bytes = 4 << 20;
  return o;
}

// Each call starts its own generator from the seed, so the values do not depend on which tests ran
// before. The result is dereferenced unchecked.
inline Tensor random_tensor(const Shape& s, uint64_t seed, float lo = -1.0f, float hi = 1.0f) {
  Generator g(seed);
  return *tensor::random_uniform(g, s, lo, hi);
}

class VulkanTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Only the first suite pays for device creation. If it fails, the assertion returns before the
    // slot is assigned, so the next suite tries again.
    if (!shared_device_slot()) {
      auto d = create_vulkan_device(small_limit_options());
      ASSERT_TRUE(d.has_value()) << d.error().message();
      shared_device_slot() = *d;
    }
  }
  // The counters run on across tests that share the device, so a snapshot is needed to tell this
  // test's fallbacks from earlier ones.
  void SetUp() override { fallbacks_before_ = vulkan_fallbacks(dev()); }
  void TearDown() override {
    auto msgs = ctx().take_validation_messages();
    for (auto& m : msgs) ADD_FAILURE() << "validation: " << m;
  }
  static const Device& dev() { return *shared_device_slot(); }
  static Context& ctx() { return *vulkan_context(dev()); }
  // Operations that went through the host fallback since the test began.
  std::map<std::string, uint64_t> new_fallbacks() const {
    auto now = vulkan_fallbacks(dev());
    std::map<std::string, uint64_t> d;
    for (auto& [k, v] : now) {
      // A name that was absent at the start counts from zero. With 3 before and 5 now the entry is
      // 2; an unchanged counter gets no entry, so an empty map means no new fallbacks.
      uint64_t before = fallbacks_before_.count(k) ? fallbacks_before_.at(k) : 0;
      if (v > before) d[k] = v - before;
    }
    return d;
  }
  static std::string describe(const std::map<std::string, uint64_t>& m) {
    std::string s;
    for (auto& [k, v] : m) s += k + " x" + std::to_string(v) + " ";
    return s;
  }
  // x on the device.
  static Tensor on(const Tensor& x) {
    auto r = x.to(dev());
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.has_value() ? *r : Tensor();
  }
  // A device result back on the host.
  static Tensor back(const Result<Tensor>& r) {
    EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().message());
    if (!r.has_value()) return Tensor();
    // Checked before the copy to the host, which would hide an operation that returned its result
    // on the wrong device.
    EXPECT_EQ(r->device(), dev());
    auto h = r->to(Device::cpu());
    EXPECT_TRUE(h.has_value()) << h.error().message();
    return h.has_value() ? *h : Tensor();
  }
  // Unlike back(), this leaves the tensor where it is and does not check its device.
  static Tensor unwrap(Result<Tensor> r) {
    EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().message());
    return r.has_value() ? *r : Tensor();
  }

 private:
  std::map<std::string, uint64_t> fallbacks_before_;

 protected:

  static Tensor rand(const Shape& s, uint64_t seed, float lo = -1.0f, float hi = 1.0f) {
    return random_tensor(s, seed, lo, hi);
  }
  // Goes through upload() on the context directly, for tests that work with DTensor; down() is the
  // way back.
  static DTensor up(const Tensor& t) {
    auto r = upload(ctx(), t);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.has_value() ? *r : DTensor{};
  }
  static Tensor down(const Result<DTensor>& r) {
    EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().message());
    if (!r.has_value()) return Tensor();
    auto h = download(ctx(), *r);
    EXPECT_TRUE(h.has_value()) << h.error().message();
    return h.has_value() ? *h : Tensor();
  }
};

// |got − want| <= atol + rtol·|want| everywhere (NaN matches NaN, infinities equal).
inline ::testing::AssertionResult close(const Tensor& got, const Tensor& want, double atol, double rtol = 0.0) {
  if (!got.defined() || !want.defined()) return ::testing::AssertionFailure() << "undefined tensor";
  if (!(got.shape() == want.shape()))
    return ::testing::AssertionFailure() << "shape " << got.shape().to_string() << " vs " << want.shape().to_string();
  auto g = got.to_f32_vector(), w = want.to_f32_vector();
  double worst = 0;
  size_t worst_i = 0, bad = 0;
  for (size_t i = 0; i < g.size(); ++i) {
    if (std::isnan(w[i]) && std::isnan(g[i])) continue;
    // Equal infinities must be skipped here, because their difference is NaN and would count as a
    // mismatch below.
    if (std::isinf(w[i]) && g[i] == w[i]) continue;
    double d = std::abs(double(g[i]) - double(w[i]));
    double lim = atol + rtol * std::abs(double(w[i]));
    // Written as a negation so that a NaN difference, for which each comparison is false, counts
    // as bad.
    if (!(d <= lim)) {
      ++bad;
      // A NaN is stored as 1e300, so an ordinary finite difference found later cannot displace it
      // as the worst element.
      if (!(d <= worst)) { worst = std::isnan(d) ? 1e300 : d; worst_i = i; }
    }
  }
  if (bad == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << bad << " of " << g.size() << " elements differ; worst at " << worst_i
                                       << ": got " << g[worst_i] << " want " << w[worst_i];
}

inline ::testing::AssertionResult same_bits(const Tensor& got, const Tensor& want) {
  if (!(got.shape() == want.shape()) || got.dtype() != want.dtype())
    return ::testing::AssertionFailure() << "shape or type differs";
  // Stricter than close(): +0 and -0 differ, and NaNs must have the same payload. The check above
  // makes one byte count valid for both tensors.
  if (std::memcmp(got.raw(), want.raw(), got.nbytes()) != 0) return ::testing::AssertionFailure() << "bits differ";
  return ::testing::AssertionSuccess();
}

}  // namespace velkor::tensor::vulkan::testing

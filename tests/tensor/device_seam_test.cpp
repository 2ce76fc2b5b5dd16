// The device seam: tensors on a second backend whose memory the host cannot
// address. Every operation gives the CPU's bits, read-backs go through
// downloads, mixed devices are an error, weights move once.
#include <gtest/gtest.h>

#include <random>

#include "device_only_backend.h"
#include "oracle.h"
#include "tensor/ops.h"

namespace velkor::tensor {
namespace {

using testing::unwrap;

// The values are drawn on the host from a generator seeded in each call, so a seed and shape give
// the same numbers whichever device receives them.
Tensor random_f32(const Shape& s, uint32_t seed, const Device& d = Device()) {
  std::mt19937 g(seed);
  std::normal_distribution<float> nd;
  std::vector<float> v(size_t(s.numel()));
  for (auto& x : v) x = nd(g);
  return unwrap(Tensor::from_f32(s, v, d));
}

TEST(DeviceSeam, TensorsLiveOnTheirDevice) {
  Device dev = testing::device_only();
  Tensor t = unwrap(Tensor::from_f32(Shape{2, 3}, std::vector<float>{1, 2, 3, 4, 5, 6}, dev));
  EXPECT_EQ(t.device(), dev);
  EXPECT_FALSE(t.is_host());
  EXPECT_EQ(t.raw(), nullptr);
  EXPECT_EQ(t.data<float>(), nullptr);
  EXPECT_EQ(t.to_f32_vector(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  // The row range is half-open, so this is the second row alone, and its item(2) is the last
  // element, 6.
  EXPECT_EQ(unwrap(t.rows(1, 2)).to_f32_vector(), (std::vector<float>{4, 5, 6}));
  EXPECT_EQ(unwrap(t.rows(1, 2)).item(2), 6.0);
  Tensor z = unwrap(Tensor::zeros(DType::I64, Shape{4}, dev));
  EXPECT_EQ(z.to_i64_vector(), (std::vector<int64_t>{0, 0, 0, 0}));
  Tensor c = unwrap(t.clone());
  EXPECT_FALSE(c.shares_storage_with(t));
  EXPECT_EQ(c.device(), dev);
  Tensor h = unwrap(t.to(Device::cpu()));
  EXPECT_TRUE(h.is_host());
  EXPECT_TRUE(unwrap(h.to(Device::cpu())).shares_storage_with(h));  // already there: no copy
  std::vector<float> back(6);
  // Six floats take 24 bytes. A destination size of 20, one float short, must be refused rather
  // than filled in part.
  ASSERT_TRUE(t.download(back.data(), 24));
  EXPECT_FALSE(t.download(back.data(), 20));
}

TEST(DeviceSeam, OperationsGiveTheCpuBits) {
  Device dev = testing::device_only();
  Tensor x = random_f32(Shape{2, 3, 64}, 1), w = random_f32(Shape{64}, 2);
  Tensor wl = unwrap(cast(random_f32(Shape{48, 64}, 3), DType::BF16));
  Tensor xd = unwrap(x.to(dev)), wd = unwrap(w.to(dev)), wld = unwrap(wl.to(dev));
  // Taking results instead of tensors lets a failed operation show up as a test failure. The
  // assertion leaves only this lambda, so the operations after it are still checked. The second
  // result is brought to the host before its bits are compared.
  auto same = [](const Result<Tensor>& a, const Result<Tensor>& b) {
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(testing::same_bits(*a, unwrap(b->to(Device::cpu()))));
  };
  same(rms_norm(x, w, 1e-5f), rms_norm(xd, wd, 1e-5f));
  same(linear(x, wl, WeightLayout::OutIn), linear(xd, wld, WeightLayout::OutIn));
  same(softmax(x), softmax(xd));
  same(add(x, w), add(xd, wd));
  same(silu(x), silu(xd));
  same(transpose(x, 0, 1), transpose(xd, 0, 1));
  // The comparisons above move the result to the CPU first, so they would not notice an output
  // placed on the wrong device. This line does.
  EXPECT_EQ(unwrap(silu(xd)).device(), dev);
  // Four query heads share two key heads, and kv_len below exposes 5 of the 8 key slots. The same
  // tensor serves as keys and values.
  Tensor q = random_f32(Shape{1, 4, 3, 16}, 4), k = random_f32(Shape{1, 2, 8, 16}, 5);
  AttentionOptions o;
  o.causal = true;
  o.kv_len = 5;
  same(attention(q, k, k, o), attention(unwrap(q.to(dev)), unwrap(k.to(dev)), unwrap(k.to(dev)), o));

  // Into-buffer forms write the device tensor in place.
  Tensor cache = unwrap(Tensor::zeros(DType::F32, Shape{1, 2, 8, 16}, dev));
  Tensor part = random_f32(Shape{1, 2, 3, 16}, 6);
  // The three positions land in slots 4 to 6 of 8. Comparing the whole caches afterwards also
  // catches a write outside them.
  ASSERT_TRUE(assign_slice(cache, 2, 4, unwrap(part.to(dev))));
  Tensor host_cache = unwrap(Tensor::zeros(DType::F32, Shape{1, 2, 8, 16}));
  ASSERT_TRUE(assign_slice(host_cache, 2, 4, part));
  EXPECT_EQ(cache.to_f32_vector(), host_cache.to_f32_vector());
  Tensor out = unwrap(Tensor::zeros(DType::F32, Shape{2, 3, 48}, dev));
  // The range 0 to 48 covers every output row and the bias is empty, so the result must equal a
  // plain linear call.
  ASSERT_TRUE(linear_into(xd, wld, WeightLayout::OutIn, 0, 48, Tensor(), out));
  EXPECT_EQ(out.to_f32_vector(), unwrap(linear(x, wl, WeightLayout::OutIn)).to_f32_vector());
}

TEST(DeviceSeam, MixedDevicesAreAnError) {
  Device dev = testing::device_only();
  Tensor a = random_f32(Shape{4}, 1), b = random_f32(Shape{4}, 2, dev);
  auto r = add(a, b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "binary: tensors on different devices (cpu and device-only)");
}

TEST(DeviceSeam, EachDeviceHasItsGenerator) {
  Device a = testing::device_only(), b = testing::device_only();
  a.generator().reseed(5);
  b.generator().reseed(5);
  // Had both devices shared one generator, the second call would return the second number of the
  // sequence instead of the first.
  EXPECT_EQ(a.generator().next_u64(), b.generator().next_u64());
  EXPECT_NE(&a.generator(), &b.generator());
  EXPECT_EQ(&Device::cpu().generator(), &device_generator());
}

}  // namespace
}  // namespace velkor::tensor

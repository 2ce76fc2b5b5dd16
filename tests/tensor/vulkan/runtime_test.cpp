// The runtime: set-up, the pool, transfers, limits.
#include <cstdlib>

#include "vk_fixture.h"

namespace velkor::tensor::vulkan::testing {
namespace {

class RuntimeTest : public VulkanTest {};

TEST_F(RuntimeTest, UploadAndReadBackRoundTripsAcrossStagingChunks) {
  // 40 MiB: more than one staging chunk and larger than a pool block.
  std::vector<uint32_t> host(10u << 20);
  for (size_t i = 0; i < host.size(); ++i) host[i] = uint32_t(i * 2654435761u);
  auto buf = ctx().allocate(host.size() * 4);
  ASSERT_TRUE(buf.has_value()) << buf.error().message();
  ASSERT_TRUE(ctx().upload(*buf, 0, host.data(), host.size() * 4));
  std::vector<uint32_t> back(host.size());
  ASSERT_TRUE(ctx().download(*buf, 0, back.data(), back.size() * 4));
  EXPECT_EQ(back, host);
}

TEST_F(RuntimeTest, PoolReusesFreedRangesAndReleaseReallyFrees) {
  ASSERT_TRUE(ctx().release_cached_memory());
  PoolStats before = ctx().pool_stats();
  {
    std::vector<Buffer> bufs;
    for (int i = 0; i < 64; ++i) bufs.push_back(*ctx().allocate(100000));
    EXPECT_GT(ctx().pool_stats().used_bytes, before.used_bytes);
    // Freed while recorded work may use them: returned once that work is done.
    ASSERT_TRUE(ctx().fill(bufs[0], 0, 4096, 7u));
  }
  ASSERT_TRUE(ctx().synchronize());
  auto again = ctx().allocate(100000);  // comes from the freed space
  ASSERT_TRUE(again.has_value());
  PoolStats mid = ctx().pool_stats();
  EXPECT_GT(mid.reserved_bytes, before.reserved_bytes);
  again->reset();
  ASSERT_TRUE(ctx().release_cached_memory());
  PoolStats after = ctx().pool_stats();
  EXPECT_EQ(after.used_bytes, before.used_bytes);
  EXPECT_EQ(after.reserved_bytes, before.reserved_bytes);
}

TEST_F(RuntimeTest, WorkIsSubmittedPerStepNotPerOperation) {
  Tensor a = rand(Shape{1000}, 1);
  DTensor d = up(a);
  ASSERT_TRUE(ctx().synchronize());
  uint64_t s0 = ctx().submissions();
  DTensor x = d;
  for (int i = 0; i < 50; ++i) x = *binary_scalar(ctx(), BinaryOp::Add, x, 1.0);
  Tensor back = down(x);
  EXPECT_EQ(ctx().submissions() - s0, 1u);  // the read-back's one submit
  EXPECT_TRUE(close(back, *tensor::add_scalar(a, 50.0), 1e-4));
}

TEST_F(RuntimeTest, RealLimitsAreReadFromTheDevice) {
  auto real = Context::create(Options{.validation = true});
  ASSERT_TRUE(real.has_value()) << real.error().message();
  const Limits& l = (*real)->limits();
  EXPECT_GE(l.max_storage_range, 1u << 27 >> 1);
  EXPECT_GE(l.max_groups[0], 65535u);
  EXPECT_GT(l.max_shared_bytes, 16000u);
  EXPECT_FALSE((*real)->device_name().empty());
  EXPECT_TRUE((*real)->take_validation_messages().empty());
}

TEST_F(RuntimeTest, ValidationMessagesAreCaught) {
  // A pipeline layout missing a binding its shader declares: the layer objects.
  auto c = Context::create(Options{.validation = true});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  (void)(*c)->pipeline("unary", 1);
  EXPECT_FALSE((*c)->take_validation_messages().empty());
}

TEST_F(RuntimeTest, UnknownShaderAndOversizedBindingAreErrors) {
  EXPECT_FALSE(ctx().pipeline("no_such_shader", 1).has_value());
  auto big = empty(ctx(), DType::F32, Shape{1 << 19});  // 2 MiB > the 1 MiB binding
  ASSERT_TRUE(big.has_value());
  auto r = softmax(ctx(), *big);  // one row wider than a binding
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("largest storage binding"), std::string::npos);
}

TEST_F(RuntimeTest, ElementwisePastOneBindingRunsInPieces) {
  Tensor a = rand(Shape{3, 200000}, 1), b = rand(Shape{3, 200000}, 2);  // 2.4 MB each
  EXPECT_TRUE(same_bits(down(binary(ctx(), BinaryOp::Mul, up(a), up(b))), *tensor::mul(a, b)));
  EXPECT_TRUE(same_bits(down(unary(ctx(), UnaryOp::Neg, up(a))), *tensor::neg(a)));
}

}  // namespace
}  // namespace velkor::tensor::vulkan::testing

// The ring key-value cache: appends in place, slides once full keeping the newest
// positions oldest first, refuses what does not fit when it must not slide.
#include <gtest/gtest.h>

#include "nn/kv_cache.h"
#include "tensor/shape_ops.h"

namespace velkor::nn {
namespace {

Tensor rows(std::vector<float> v) {
  return *Tensor::from_f32(tensor::Shape{1, 1, int64_t(v.size()) / 2, 2}, v);
}

TEST(KvCache, RingKeepsOldestFirstOnceFull) {
  auto k = KvCache::make(1, 1, 4, 2);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->len(), 0);
  const Tensor before = k->keys();
  ASSERT_TRUE(k->append(rows({0, 0, 1, 1, 2, 2}), rows({0, 0, 1, 1, 2, 2})));
  EXPECT_EQ(k->len(), 3);
  ASSERT_TRUE(k->append(rows({3, 3}), rows({3, 3})));
  ASSERT_TRUE(k->append(rows({4, 4, 5, 5}), rows({4, 4, 5, 5})));  // full: positions 0 and 1 give way
  EXPECT_EQ(k->len(), 4);
  EXPECT_EQ(k->total(), 6);
  EXPECT_EQ(k->head(), 2);
  EXPECT_TRUE(k->keys().shares_storage_with(before));  // written in place, never reallocated
  EXPECT_EQ(k->ordered_keys()->to_f32_vector(), (std::vector<float>{2, 2, 3, 3, 4, 4, 5, 5}));
  auto r = k->append(rows({1, 1, 2, 2, 3, 3, 4, 4, 5, 5}), rows({1, 1, 2, 2, 3, 3, 4, 4, 5, 5}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "5 positions do not fit the key-value cache of 4 positions");

  auto fixed = KvCache::make(1, 1, 2, 2, false);
  ASSERT_TRUE(fixed->append(rows({1, 1, 2, 2}), rows({1, 1, 2, 2})));
  r = fixed->append(rows({3, 3}), rows({3, 3}));
  ASSERT_FALSE(r);
  EXPECT_EQ(fixed->total(), 2);
}

}  // namespace
}  // namespace velkor::nn

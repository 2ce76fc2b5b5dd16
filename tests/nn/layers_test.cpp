// The shared helpers against PyTorch (rms_norm_3d in f32 and bf16, repeat_kv), the
// grouped-query attention masks, and the samplers' roads and edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "nn/attention.h"
#include "nn/norm.h"
#include "nn/sampling.h"
#include "tensor/elementwise.h"
#include "tensor/shape_ops.h"

namespace velkor::nn {
namespace {

namespace fs = std::filesystem;

// name -> flat f32 values, from decoder_reference.py --ops.
std::map<std::string, std::vector<float>> ops_reference() {
  const std::string path =
      (fs::temp_directory_path() / ("velkor-nn-ops-" + std::to_string(::getpid()) + ".bin")).string();
  std::map<std::string, std::vector<float>> out;
  if (std::system(fmt::format("/usr/bin/python3 '{}' --ops '{}'", VELKOR_NN_REFERENCE, path).c_str()) != 0) return out;
  std::ifstream f(path, std::ios::binary);
  for (;;) {
    uint32_t nl;
    if (!f.read(reinterpret_cast<char*>(&nl), 4)) break;
    std::string name(nl, '\0');
    f.read(name.data(), nl);
    uint64_t nb;
    f.read(reinterpret_cast<char*>(&nb), 8);
    std::vector<float> v(nb / 4);
    f.read(reinterpret_cast<char*>(v.data()), std::streamsize(nb));
    out[name] = std::move(v);
  }
  fs::remove(path);
  return out;
}

void expect_close(const std::vector<float>& a, const std::vector<float>& b, float tol, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], tol * (1 + std::fabs(b[i]))) << what << " at " << i;
}

TEST(SharedHelpers, RmsNorm3dAndRepeatKvMatchPyTorch) {
  auto ref = ops_reference();
  ASSERT_FALSE(ref.empty()) << "PyTorch reference failed";
  Tensor x = *Tensor::from_f32(tensor::Shape{2, 3, 16}, ref["x"]);
  RmsNorm n{16, 1e-6, *Tensor::from_f32(tensor::Shape{16}, ref["w"]), "weight"};
  auto y = rms_norm_3d(n, x);
  ASSERT_TRUE(y);
  EXPECT_EQ(y->dtype(), tensor::DType::F32);
  expect_close(y->to_f32_vector(), ref["rms3d"], 1e-6f, "f32");
  // bf16 input and weight: every step rounds to bf16 as PyTorch does.
  RmsNorm nb{16, 1e-6, *tensor::cast(n.weight, tensor::DType::BF16), "weight"};
  auto yb = rms_norm_3d(nb, *tensor::cast(x, tensor::DType::BF16));
  ASSERT_TRUE(yb);
  EXPECT_EQ(yb->dtype(), tensor::DType::BF16);
  expect_close(yb->to_f32_vector(), ref["rms3d_bf16"], 8e-3f, "bf16");
  EXPECT_FALSE(rms_norm_3d(n, *Tensor::zeros(tensor::DType::F32, tensor::Shape{3, 16})));

  Tensor kv = *Tensor::from_f32(tensor::Shape{1, 2, 5, 4}, ref["kv"]);
  auto r3 = repeat_kv(kv, 3);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->shape(), (tensor::Shape{1, 6, 5, 4}));
  EXPECT_EQ(r3->to_f32_vector(), ref["repeat3"]);
  auto r1 = repeat_kv(kv, 1);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->to_f32_vector(), kv.to_f32_vector());
}

TEST(SharedHelpers, AttentionMasks) {
  // One key-value head serving two query heads; values are the key positions, so
  // each output is the weighted mean position the query saw.
  const int64_t s = 4, d = 2;
  std::vector<float> qv(size_t(2 * s * d), 0.0f), kv(size_t(s * d), 0.0f), vv;
  for (int64_t j = 0; j < s; ++j) vv.insert(vv.end(), {float(j), float(j)});
  Tensor q = *Tensor::from_f32(tensor::Shape{1, 2, s, d}, qv);
  Tensor k = *Tensor::from_f32(tensor::Shape{1, 1, s, d}, kv), v = *Tensor::from_f32(tensor::Shape{1, 1, s, d}, vv);
  auto mean_pos = [&](AttentionMask m) {
    auto o = grouped_query_attention(q, k, v, m);
    EXPECT_TRUE(o);
    std::vector<float> f = o->to_f32_vector();
    std::vector<float> r;
    for (int64_t h = 0; h < 2; ++h)
      for (int64_t t = 0; t < s; ++t) r.push_back(f[size_t((h * s + t) * d)]);
    return r;
  };
  EXPECT_EQ(mean_pos({MaskKind::Full, 0}), (std::vector<float>{1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5}));
  EXPECT_EQ(mean_pos({MaskKind::Causal, 0}), (std::vector<float>{0, 0.5, 1, 1.5, 0, 0.5, 1, 1.5}));
  EXPECT_EQ(mean_pos({MaskKind::SlidingWindow, 2}), (std::vector<float>{0, 0.5, 1.5, 2.5, 0, 0.5, 1.5, 2.5}));
  EXPECT_FALSE(grouped_query_attention(q, k, v, {MaskKind::SlidingWindow, 0}));
  // A band sees `window` keys on either side, the later ones included.
  EXPECT_EQ(mean_pos({MaskKind::Band, 1}), (std::vector<float>{0.5, 1, 2, 2.5, 0.5, 1, 2, 2.5}));
  EXPECT_EQ(mean_pos({MaskKind::Band, 0}), (std::vector<float>{0, 1, 2, 3, 0, 1, 2, 3}));
  EXPECT_EQ(mean_pos({MaskKind::Band, 9}), mean_pos({MaskKind::Full, 0}));
  EXPECT_FALSE(grouped_query_attention(q, k, v, {MaskKind::Band, -1}));
}

Tensor logits(std::vector<float> v) { return *Tensor::from_f32(tensor::Shape{1, int64_t(v.size())}, v); }

TEST(Samplers, TopKRoads) {
  tensor::Generator g(1);
  // Greedy road (top_k 0 or 1): the first maximum; NaN never wins; the temperature is ignored.
  EXPECT_EQ(*sample_top_k(logits({1, 3, 3, 2}), 0, -1.0f, g), 1);
  EXPECT_EQ(*sample_top_k(logits({1, 3, 3, 2}), 1, 0.0f, g), 1);
  EXPECT_EQ(*sample_top_k(logits({NAN, NAN}), 1, 1.0f, g), 0);
  EXPECT_EQ(*sample_top_k(logits({NAN, -5}), 0, 1.0f, g), 1);
  auto empty = argmax_token(*Tensor::zeros(tensor::DType::F32, tensor::Shape{1, 0}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "argmax_token received empty logits");
  // Sampling road: only the k best can win; k above V uses V; a certain candidate always wins.
  std::vector<float> l(10);
  for (int i = 0; i < 10; ++i) l[size_t(i)] = float(i);
  for (int r = 0; r < 50; ++r) {
    int64_t t = *sample_top_k(logits(l), 2, 1.0f, g);
    EXPECT_TRUE(t == 9 || t == 8) << t;
    int64_t a = *sample_top_k(logits(l), 1000, 1.0f, g);
    EXPECT_TRUE(a >= 0 && a < 10);
    EXPECT_EQ(*sample_top_k(logits({50, 0, 0}), 3, 1.0f, g), 0);
  }
  // The same generator state draws the same token.
  tensor::Generator a(7), b(7);
  for (int r = 0; r < 10; ++r) EXPECT_EQ(*sample_top_k(logits(l), 5, 0.7f, a), *sample_top_k(logits(l), 5, 0.7f, b));
}

}  // namespace
}  // namespace velkor::nn

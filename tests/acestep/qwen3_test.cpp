// The Qwen3 forward against a PyTorch reference written from the model's
// description, the cached decode step against the full forward, and the loader's
// messages.
#include <gtest/gtest.h>

#include "acestep/config.h"
#include "acestep/qwen3.h"
#include "acestep_test_util.h"
#include "nn/decoder_rows.h"
#include "tensor/shape_ops.h"
#include "fixture_writer.h"

namespace velkor::acestep {
namespace {

using namespace testing;
using tensor::Shape;
using tensor::Tensor;

// head_dim 16 differs from hidden / heads = 8 on purpose; eps and theta are far
// from their defaults so that a reference that ignores them disagrees.
nlohmann::json tiny_config() {
  return {{"hidden_size", 32},       {"intermediate_size", 48}, {"num_hidden_layers", 2},
          {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"head_dim", 16},
          {"rms_norm_eps", 0.01},    {"rope_theta", 50.0},       {"vocab_size", 64}};
}

const std::vector<int64_t> kIds = {3, 17, 42, 5, 63, 0, 8, 8, 21, 11, 30, 2};

std::string ids_text(const std::vector<int64_t>& ids) {
  std::string s;
  for (int64_t i : ids) s += std::to_string(i) + ",";
  return s;
}

Qwen3Model load_set(const std::string& dir) {
  auto config = read_qwen3_config(dir + "/config.json");
  EXPECT_TRUE(config) << chain(config.error());
  auto model = load_qwen3_model(*config, dir + "/weights.bpk", tensor::Device::cpu());
  EXPECT_TRUE(model) << chain(model.error());
  return std::move(*model);
}

std::vector<float> encode(const Qwen3Model& model, const std::vector<int64_t>& ids) {
  auto t = Tensor::from_i64(Shape{1, int64_t(ids.size())}, ids);
  auto h = model.encode_text(*t);
  EXPECT_TRUE(h) << chain(h.error());
  EXPECT_EQ(h->shape(), (Shape{1, int64_t(ids.size()), int64_t(model.hidden_size)}));
  return h->to_f32_vector();
}

std::vector<float> reference_encode(const std::string& dir, const std::vector<int64_t>& ids,
                                    const std::string& mutate = "") {
  std::string args = "encode " + quote(dir) + " " + ids_text(ids);
  if (!mutate.empty()) args += " --mutate " + mutate;
  EXPECT_TRUE(run_reference(args));
  return read_f32_file(dir + "/encode.f32");
}

constexpr double kTolerance = 2e-5;  // of the output's RMS

struct ForwardCase {
  const char* name;
  nlohmann::json config;
  const char* dtype;
};

TEST(Qwen3, TextEncoderMatchesTheReference) {
  nlohmann::json plain = tiny_config();
  plain.erase("head_dim");             // hidden / heads
  plain["num_key_value_heads"] = 4;    // no repetition
  const ForwardCase cases[] = {
      {"grouped heads, f32", tiny_config(), "f32"},
      {"grouped heads, bf16 weights", tiny_config(), "bf16"},
      {"equal heads, derived head width", plain, "f32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = make_qwen3_set(c.config, 11, c.dtype);
    Qwen3Model model = load_set(dir);
    EXPECT_LT(relative_max_error(encode(model, kIds), reference_encode(dir, kIds)), kTolerance);
  }
}

// The comparison is sharp enough to see each of these mistakes.
TEST(Qwen3, ReferenceMutationsAreCaught) {
  std::string dir = make_qwen3_set(tiny_config(), 12, "f32");
  Qwen3Model model = load_set(dir);
  std::vector<float> got = encode(model, kIds);
  for (const char* m : {"rope_pairs", "eps", "theta", "no_causal"}) {
    SCOPED_TRACE(m);
    EXPECT_GT(relative_max_error(got, reference_encode(dir, kIds, m)), 100 * kTolerance);
  }
}

// Position i sees only 0..i: a prefix encodes to the prefix of the output.
TEST(Qwen3, OutputsAreCausal) {
  std::string dir = make_qwen3_set(tiny_config(), 13, "f32");
  Qwen3Model model = load_set(dir);
  std::vector<float> full = encode(model, kIds);
  std::vector<int64_t> prefix(kIds.begin(), kIds.begin() + 5);
  std::vector<float> part = encode(model, prefix);
  std::vector<float> head(full.begin(), full.begin() + std::ptrdiff_t(part.size()));
  EXPECT_LT(relative_max_error(part, head), 1e-5);  // other row counts take other kernels
}

// Prompts through the shared decoder's caches, then one step for two rows at
// different positions in one pass over the weights: each row equals the text
// encoder's last position over the whole sequence.
TEST(Qwen3, CachedDecodeRowsMatchTheFullForward) {
  std::string dir = make_qwen3_set(tiny_config(), 14, "bf16");
  Qwen3Model model = load_set(dir);
  const std::vector<int64_t> a = {3, 17, 42, 5, 63, 0, 8}, b = {9, 1, 44};
  const int64_t next = 21;
  auto rotary = model.rotary(16);
  ASSERT_TRUE(rotary);
  auto ca = nn::make_caches(model.decoder, 1, 16, false), cb = nn::make_caches(model.decoder, 1, 16, false);
  ASSERT_TRUE(ca && cb);
  for (auto [ids, caches] : {std::pair{&a, &*ca}, std::pair{&b, &*cb}}) {
    auto t = Tensor::from_i64(Shape{1, int64_t(ids->size())}, *ids);
    auto h = nn::decoder_forward_ids(model.decoder, *caches, *rotary, *t);
    ASSERT_TRUE(h) << chain(h.error());
  }
  auto x = model.embed(*Tensor::from_i64(Shape{2, 1}, std::vector<int64_t>{next, next}));
  ASSERT_TRUE(x);
  std::vector<std::vector<nn::KvCache>*> caches = {&*ca, &*cb};
  auto h = nn::decoder_step_rows(model.decoder, caches, *rotary, *x);
  ASSERT_TRUE(h) << chain(h.error());
  std::vector<float> rows = h->to_f32_vector();
  const size_t D = model.hidden_size;
  for (int r = 0; r < 2; ++r) {
    std::vector<int64_t> seq = r == 0 ? a : b;
    seq.push_back(next);
    std::vector<float> full = encode(model, seq);
    std::vector<float> want(full.end() - std::ptrdiff_t(D), full.end());
    std::vector<float> got(rows.begin() + std::ptrdiff_t(r * D), rows.begin() + std::ptrdiff_t((r + 1) * D));
    EXPECT_LT(relative_max_error(got, want), 1e-5) << "row " << r;
    // The same row alone through the shared decoder (its fused step) gives the same bits.
    auto c1 = nn::make_caches(model.decoder, 1, 16, false);
    std::vector<int64_t> prompt(seq.begin(), seq.end() - 1);
    ASSERT_TRUE(nn::decoder_forward_ids(model.decoder, *c1, *rotary, *Tensor::from_i64(Shape{1, int64_t(prompt.size())}, prompt)));
    auto alone = nn::decoder_forward_ids(model.decoder, *c1, *rotary, *Tensor::from_i64(Shape{1, 1}, std::vector<int64_t>{next}));
    ASSERT_TRUE(alone) << chain(alone.error());
    EXPECT_EQ(alone->to_f32_vector(), got) << "row " << r;
  }
  EXPECT_EQ((*ca)[0].total(), int64_t(a.size() + 1));

  // Three rows take the composed path (the fused one serves one or two): the same bits.
  std::vector<std::vector<nn::KvCache>> sets;
  for (const auto* ids : {&a, &b, &a}) {
    auto c = nn::make_caches(model.decoder, 1, 16, false);
    ASSERT_TRUE(nn::decoder_forward_ids(model.decoder, *c, *rotary, *Tensor::from_i64(Shape{1, int64_t(ids->size())}, *ids)));
    sets.push_back(std::move(*c));
  }
  std::vector<std::vector<nn::KvCache>*> three = {&sets[0], &sets[1], &sets[2]};
  auto x3 = model.embed(*Tensor::from_i64(Shape{3, 1}, std::vector<int64_t>{next, next, next}));
  auto h3 = nn::decoder_step_rows(model.decoder, three, *rotary, *x3);
  ASSERT_TRUE(h3) << chain(h3.error());
  std::vector<float> rows3 = h3->to_f32_vector();
  EXPECT_EQ(std::vector<float>(rows3.begin(), rows3.begin() + std::ptrdiff_t(2 * D)), rows);
}

TEST(Qwen3, TokenIdsAreCheckedAgainstTheTable) {
  std::string dir = make_qwen3_set(tiny_config(), 15, "f32");
  Qwen3Model model = load_set(dir);
  auto h = model.encode_text(*Tensor::from_i64(Shape{1, 2}, std::vector<int64_t>{3, 64}));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "token id 64 is outside the token table of 64 rows");
}

// Loader messages: a missing tensor, a transposed one, an unreadable file; an extra
// tensor is ignored.
TEST(Qwen3, LoadErrors) {
  namespace fx = weights::fixtures;
  auto cfg = parse_qwen3_config(tiny_config().dump());
  ASSERT_TRUE(cfg);
  auto model = init_qwen3_model(*cfg, tensor::Device::cpu());
  ASSERT_TRUE(model);
  weights::RecordWalk walk;
  visit_qwen3_model(walk, *model);
  std::vector<fx::FixtureTensor> all;
  for (const auto& p : walk.params()) all.push_back({p.path, weights::ElementType::F32, p.spec.shape});
  ASSERT_EQ(all.size(), 2u + 11u * 2u);

  std::string dir = velkor::testing::make_temp_dir();
  auto write = [&](const std::string& name, std::vector<fx::FixtureTensor> ts) {
    std::string path = dir + "/" + name;
    EXPECT_TRUE(fx::write_burnpack(path, ts));
    return path;
  };
  auto without = all;
  std::erase_if(without, [](const auto& t) { return t.path == "norm.weight"; });
  auto transposed = all;
  for (auto& t : transposed)
    if (t.path == "layers.0.self_attn.q_proj.weight") t.shape = {32, 64};
  auto extra = all;
  extra.push_back({"lm_head.weight", weights::ElementType::F32, {64, 32}});

  struct Case {
    std::string path, want;
  };
  const std::string missing = write("missing.bpk", without), bad = write("transposed.bpk", transposed);
  const Case cases[] = {
      {missing, "failed to load Qwen3 weights from " + missing + " | Validation error: Missing tensors: [norm.weight]"},
      {bad, "failed to load Qwen3 weights from " + bad + " | Validation error: Import errors: "},
      {dir + "/absent.bpk", "failed to load Qwen3 weights from " + dir + "/absent.bpk | "},
  };
  for (const auto& c : cases) {
    auto m = load_qwen3_model(*cfg, c.path, tensor::Device::cpu());
    ASSERT_FALSE(m) << c.path;
    EXPECT_EQ(chain(m.error()).substr(0, c.want.size()), c.want);
  }
  auto ok = load_qwen3_model(*cfg, write("extra.bpk", extra), tensor::Device::cpu());
  EXPECT_TRUE(ok) << chain(ok.error());
}

}  // namespace
}  // namespace velkor::acestep

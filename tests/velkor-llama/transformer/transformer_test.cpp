// The velkor-llama decoder against a PyTorch reference of the Hugging Face Llama
// forward (Llama-3 frequency rescaling, half-split rotation) on tiny checkpoints.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "support/process.h"
#include "tiny_checkpoint.h"

namespace velkor {
namespace {

using llama::TransformerConfig;

// Runs small two-layer models through the forward pass and checks the logits in two ways.
// Comparisons with the external reference allow a small tolerance, since the sums are added in
// another order; comparisons of the decoder with itself (stepwise against whole, BF16 against F32,
// one thread against several) must agree to the bit. A model test first has the reference script
// write a checkpoint into the test's own directory, then loads it and creates caches and a rotary
// table from the same config. Caches carry state from call to call, so each independent run needs
// fresh ones. The last test checks the rotary frequencies without a model.
TransformerConfig tiny_config(uint64_t max_seq_len = 64) {
  TransformerConfig c;
  c.d_model = 256;
  c.hidden_size = 320;  // not a multiple of 64: the dot products' tail path runs
  c.n_layers = 2;
  c.n_heads = 4;
  // Half as many key-value heads as query heads, so each is shared by two query heads and the
  // grouped path is exercised. The head size is 256 / 4 = 64.
  c.n_kv_heads = 2;
  c.vocab_size = 300;
  c.max_seq_len = max_seq_len;
  return c;
}

class TransformerTest : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return (dir_ / name).string(); }
  velkor::testing::TempDir tmp_;
  // Initialized from tmp_, so it must stay declared after it: members are built in declaration
  // order.
  const std::filesystem::path dir_ = tmp_.path();
};

void expect_close(const float* got, const float* want, size_t n, float tol, const char* what) {
  float worst = 0.0f;
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    // Must come before the comparison: a NaN error is never greater than worst and would pass
    // unnoticed.
    ASSERT_TRUE(std::isfinite(got[i])) << what << " at " << i;
    float err = std::fabs(got[i] - want[i]) / (1.0f + std::fabs(want[i]));
    if (err > worst) worst = err, at = i;
  }
  EXPECT_LE(worst, tol) << what << ": worst at " << at << " got " << got[at] << " want " << want[at];
}

TEST_F(TransformerTest, PrefillMatchesHuggingFaceReference) {
  TransformerConfig c = tiny_config();
  std::vector<uint32_t> ids = {1, 17, 299, 42, 42, 0, 128, 7, 255, 3, 99, 150};
  ASSERT_TRUE(testing::run_reference(c, path("m.safetensors"), path("ref.f32"), ids));
  auto model = testing::load_tiny(c, path("m.safetensors"));
  ASSERT_TRUE(model) << model.error().message();
  auto caches = testing::fresh_caches(c);
  auto rot = testing::rotary_for(c);
  std::vector<float> logits;
  // The braces give the first and one-past-last output id and whether each position gets a row of
  // logits. With true the result is 12 rows of 300; with false only the last position's row is
  // returned.
  ASSERT_TRUE(llama::transformer_forward(*model, ids.data(), ids.size(), caches, rot,
                                         {0, c.vocab_size, true}, logits));
  auto ref = testing::read_f32_file(path("ref.f32"));
  ASSERT_EQ(ref.size(), logits.size());
  // f32 against f32 with other summation orders.
  expect_close(logits.data(), ref.data(), ref.size(), 2e-4f, "prefill logits");
  for (auto& lc : caches) EXPECT_EQ(lc.len(), ids.size());
}

TEST_F(TransformerTest, StepsAfterPrefillEqualOnePrefillBitForBit) {
  TransformerConfig c = tiny_config();
  std::vector<uint32_t> ids = {5, 6, 7, 8, 9, 10, 11, 200, 201, 202};
  // No ids and no output path: only the checkpoint is wanted, as the decoder is compared with
  // itself.
  ASSERT_TRUE(testing::run_reference(c, path("m.safetensors"), "", {}));
  auto model = testing::load_tiny(c, path("m.safetensors"));
  ASSERT_TRUE(model);
  auto rot = testing::rotary_for(c);

  auto whole_caches = testing::fresh_caches(c);
  std::vector<float> whole;
  ASSERT_TRUE(llama::transformer_forward(*model, ids.data(), ids.size(), whole_caches, rot,
                                         {0, c.vocab_size, true}, whole));
  auto caches = testing::fresh_caches(c);
  std::vector<float> part;
  const size_t first = 4;
  ASSERT_TRUE(llama::transformer_forward(*model, ids.data(), first, caches, rot, {0, c.vocab_size, false}, part));
  // A prefill of 4 returns the row of position 3, which starts at float 3 * 300 = 900 of the full
  // result. Comparing bytes is stricter than comparing floats: even 0 and -0 would differ.
  EXPECT_EQ(0, std::memcmp(part.data(), whole.data() + (first - 1) * c.vocab_size, c.vocab_size * 4));
  for (size_t t = first; t < ids.size(); ++t) {
    ASSERT_TRUE(llama::transformer_forward(*model, &ids[t], 1, caches, rot, {0, c.vocab_size, false}, part));
    // Step t feeds one token at position t, so its row must equal row t of the single prefill. Any
    // difference in summation order between the one-token and many-token paths shows up here.
    EXPECT_EQ(0, std::memcmp(part.data(), whole.data() + t * c.vocab_size, c.vocab_size * 4)) << "step " << t;
  }
  // A row subset of the output head is the same numbers.
  std::vector<float> sub;
  auto caches2 = testing::fresh_caches(c);
  ASSERT_TRUE(llama::transformer_forward(*model, ids.data(), ids.size(), caches2, rot, {100, 250, false}, sub));
  ASSERT_EQ(sub.size(), 150u);
  // Ids 100 to 249 of the last row: offset 9 * 300 + 100 = 2800, 150 floats.
  EXPECT_EQ(0, std::memcmp(sub.data(), whole.data() + (ids.size() - 1) * c.vocab_size + 100, 150 * 4));
}

TEST_F(TransformerTest, SlidingCacheKeepsAbsolutePositions) {
  // Capacity 8, 21 positions: the cache slides from position 8 on and the rotary
  // table (16 positions) is passed; each step must still match a reference that
  // attends to the 8 newest positions with absolute rotary positions.
  TransformerConfig c = tiny_config(8);
  std::vector<uint32_t> ids;
  // 37 shares no factor with 300, so the 21 ids are all different and attending to a wrong
  // position is not hidden by a repeated token.
  for (uint32_t i = 0; i < 21; ++i) ids.push_back((i * 37 + 11) % 300);
  ASSERT_TRUE(testing::run_reference(c, path("m.safetensors"), path("ref.f32"), ids, 8));
  auto model = testing::load_tiny(c, path("m.safetensors"));
  ASSERT_TRUE(model);
  auto ref = testing::read_f32_file(path("ref.f32"));
  auto caches = testing::fresh_caches(c);
  auto rot = testing::rotary_for(c);
  std::vector<float> logits;
  // The prefill has to fit the capacity of 8 in one call; the other 16 tokens go in one at a time,
  // and position 8 is the first to push out an old entry.
  ASSERT_TRUE(llama::transformer_forward(*model, ids.data(), 5, caches, rot, {0, c.vocab_size, true}, logits));
  expect_close(logits.data(), ref.data(), 5 * c.vocab_size, 2e-4f, "prefill");
  for (size_t t = 5; t < ids.size(); ++t) {
    ASSERT_TRUE(llama::transformer_forward(*model, &ids[t], 1, caches, rot, {0, c.vocab_size, false}, logits));
    expect_close(logits.data(), ref.data() + t * c.vocab_size, c.vocab_size, 2e-4f,
                 ("step " + std::to_string(t)).c_str());
  }
  // The length stops at the capacity while the total keeps counting. The total is what gives later
  // tokens their absolute position.
  EXPECT_EQ(caches[0].len(), 8u);
  EXPECT_EQ(caches[0].total(), 21u);
}

TEST_F(TransformerTest, Bf16AndF32CheckpointsGiveIdenticalLogits) {
  TransformerConfig c = tiny_config();
  ASSERT_TRUE(testing::run_reference(c, path("b.safetensors"), "", {}, 0, "BF16"));
  ASSERT_TRUE(testing::run_reference(c, path("f.safetensors"), "", {}, 0, "F32"));
  auto mb = testing::load_tiny(c, path("b.safetensors"));
  auto mf = testing::load_tiny(c, path("f.safetensors"));
  ASSERT_TRUE(mb && mf);
  // Confirms that the weights keep their stored type after loading. If both models were converted
  // to one type, the comparison below would no longer test two paths.
  EXPECT_EQ(mb->decoder.layers[0].wq.weight.dtype(), tensor::DType::BF16);
  EXPECT_EQ(mf->decoder.layers[0].wq.weight.dtype(), tensor::DType::F32);
  std::vector<uint32_t> ids = {3, 1, 4, 1, 5, 9, 2, 6};
  auto rot = testing::rotary_for(c);
  auto cb = testing::fresh_caches(c), cf = testing::fresh_caches(c);
  std::vector<float> lb, lf;
  ASSERT_TRUE(llama::transformer_forward(*mb, ids.data(), ids.size(), cb, rot, {0, c.vocab_size, true}, lb));
  ASSERT_TRUE(llama::transformer_forward(*mf, ids.data(), ids.size(), cf, rot, {0, c.vocab_size, true}, lf));
  ASSERT_EQ(lb.size(), lf.size());
  // BF16 widens to f32 without rounding, so equal weights in either type must give the same
  // products and, with the same order of additions, the same bits.
  EXPECT_EQ(0, std::memcmp(lb.data(), lf.data(), lb.size() * 4));
}

TEST_F(TransformerTest, BadInputsAreErrors) {
  TransformerConfig c = tiny_config(8);
  ASSERT_TRUE(testing::run_reference(c, path("m.safetensors"), "", {}));
  auto model = testing::load_tiny(c, path("m.safetensors"));
  ASSERT_TRUE(model);
  auto rot = testing::rotary_for(c);
  auto caches = testing::fresh_caches(c);
  std::vector<float> logits;
  // One token more than the capacity, each a valid id, so the length alone causes the refusal.
  std::vector<uint32_t> long_prompt(9, 1);
  auto r = llama::transformer_forward(*model, long_prompt.data(), 9, caches, rot, {0, 300, false}, logits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "input of 9 tokens does not fit the key-value cache of 8 positions");
  // The valid ids are 0 to 299, so 300 is the first one outside.
  uint32_t bad = 300;
  r = llama::transformer_forward(*model, &bad, 1, caches, rot, {0, 300, false}, logits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "token id 300 is outside the vocabulary of 300 ids");
  EXPECT_EQ(caches[0].len(), 0u);  // nothing appended by a refused call
}

TEST_F(TransformerTest, LogitsDoNotDependOnTheThreadCount) {
  // The probe program hard-codes these same sizes; a change here has to be made there too, or the
  // checkpoint will not match its config.
  TransformerConfig c = tiny_config(8);
  ASSERT_TRUE(testing::run_reference(c, path("m.safetensors"), "", {}));
  std::string first;
  // Each count runs in its own process, where the probe sets up the pool before loading the model.
  // The probe prints a hash and the number of logits, so equal output means equal bits, slid cache
  // included. The first run, with one thread, is the baseline for the others.
  for (int threads : {1, 3, 8}) {
    std::string cmd = fmt::format("'{}' {} '{}'", VELKOR_THREAD_PROBE, threads, path("m.safetensors"));
    auto [out, status] = velkor::testing::run_shell(cmd);
    ASSERT_EQ(status, 0) << threads;
    ASSERT_FALSE(out.empty());
    if (first.empty()) first = out;
    EXPECT_EQ(out, first) << threads << " threads";
  }
}

TEST(LlamaRotary, FrequencyBandsOfTheFixedConstants) {
  nn::Rotary t = *llama::new_rotary_table(64, 500000.0f, 16, llama::RopeScaling{});
  const auto& f = t.inv_freq();
  ASSERT_EQ(f.size(), 32u);
  EXPECT_EQ(f[0], 1.0f);
  for (int i = 0; i < 32; ++i) {
    // Written with exp and log in f32 because the checks below ask for exact equality; another
    // formula, such as pow, could round the last bit differently.
    float raw = 1.0f / std::exp(float(2 * i) / 64.0f * std::log(500000.0f));
    float wavelen = 6.2831855f / raw;
    // Wavelengths grow with i. Pair 14 is about 1956, below 2048, and keeps its frequency; pairs
    // 15 to 17 (about 2948 to 6695) are blended; from pair 18 (about 10089, above 8192) the
    // frequency is divided by 32.
    if (i <= 14) {
      EXPECT_EQ(f[i], raw) << i;
      EXPECT_LT(wavelen, 2048.0f);
    } else if (i <= 17) {
      EXPECT_LT(f[i], raw) << i;
      EXPECT_GT(f[i], raw / 32.0f) << i;
    } else {
      EXPECT_EQ(f[i], raw / 32.0f) << i;
    }
  }
  // Pair 15: wavelength about 2948, smooth about 0.593.
  float raw15 = 1.0f / std::exp(30.0f / 64.0f * std::log(500000.0f));
  // The divisor 3 is 8192 / 2048 - 1, so smooth runs from 1 at wavelength 2048 to 0 at 8192. For
  // pair 15 it is (2.779 - 1) / 3, about 0.593, and the blended frequency is about 0.606 of the
  // raw one.
  float smooth = (8192.0f / (6.2831855f / raw15) - 1.0f) / 3.0f;
  EXPECT_NEAR(smooth, 0.593, 0.002);
  EXPECT_FLOAT_EQ(f[15], (1 - smooth) * raw15 / 32.0f + smooth * raw15);
  // The band edges: wavelength exactly 2048 keeps f, exactly 8192 divides it by 32.
  float at_high = 6.2831855f / 2048.0f, at_low = 6.2831855f / 8192.0f;
  auto edge = llama::rope_frequency_scaling(llama::RopeScaling{}, {at_high, at_low});
  // Rounding may put an edge value in either neighbouring band. The formulas meet at the edges, so
  // a small tolerance accepts both.
  EXPECT_NEAR(edge[0], at_high, 1e-9);
  EXPECT_NEAR(edge[1], at_low / 32.0f, 1e-10);
}

}  // namespace
}  // namespace velkor

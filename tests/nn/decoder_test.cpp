// The shared decoder against a PyTorch forward of tiny checkpoints (each variant:
// rotary pairing, query/key norms, biases, a head width of its own, a sliding
// window, batch 2), and its step arithmetic: a prompt gives the bits of the same
// tokens one at a time, the fused step the bits of the composed operations, a
// sliding ring the bits of a window, a second device the CPU's bits.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "device_only_backend.h"
#include "nn/decoder.h"
#include "support/process.h"
#include "tensor/shape_ops.h"
#include "weights/record.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using nn::DecoderConfig;
using tensor::Tensor;

// Checks the decoder by running the same tokens along different routes and comparing the logits. A
// Python script writes a tiny checkpoint for a Variant, and load reads it into a Decoder. Only the
// first test also has the script compute logits, which are compared within a tolerance; the other
// comparisons are between the decoder's own routes and are bit for bit. Each forward call advances
// the caches it is given, so every route needs its own set, fed in token order. The rotary text of
// a Variant must name the same pairing as config.rotary_style, since Python reads one and C++ the
// other.
struct Variant {
  const char* name;
  DecoderConfig config;
  const char* rotary;  // "half" or "adjacent"
  int64_t batch;
};

// Two key-value heads serve four query heads, so even the plainest variant goes through
// grouped-query attention.
DecoderConfig base() {
  DecoderConfig c;
  c.d_model = 64;
  c.n_layers = 2;
  c.n_heads = 4;
  c.n_kv_heads = 2;
  c.hidden = 96;
  c.vocab = 70;
  return c;
}

// The order matters: other tests pick variants by index, 0 for the plain one, 1 for the one with
// norms and biases, and 2 for the windowed one with batch 2.
std::vector<Variant> variants() {
  std::vector<Variant> v;
  v.push_back({"llama", base(), "half", 1});
  DecoderConfig q = base();
  q.qk_norm = true;
  q.qkv_bias = true;
  // Here 4 · 24 = 96 against a d_model of 64, so code that mixes up the two widths gets wrong
  // shapes.
  q.head_dim = 24;  // n_heads · head_dim != d_model
  q.rotary_style = tensor::RotaryStyle::AdjacentPairs;
  v.push_back({"qwen", q, "adjacent", 1});
  DecoderConfig w = base();
  w.window = 3;
  w.n_kv_heads = 1;
  v.push_back({"window_batch2", w, "half", 2});
  return v;
}

// Doubled braces are fmt's escape for literal ones. The head width is sent as head_width()
// resolves it, not as the raw field. The theta of 10000 is fixed here and must equal the one the
// tests pass to rotary_inv_freq.
std::string config_json(const DecoderConfig& c, const char* rotary) {
  return fmt::format(
      R"({{"d_model":{},"n_layers":{},"n_heads":{},"n_kv_heads":{},"head_dim":{},"hidden":{},"vocab":{},)"
      R"("qk_norm":{},"qkv_bias":{},"rotary":"{}","window":{},"eps":{},"theta":10000}})",
      c.d_model, c.n_layers, c.n_heads, c.n_kv_heads, c.head_width(), c.hidden, c.vocab, c.qk_norm ? "true" : "false",
      c.qkv_bias ? "true" : "false", rotary, c.window, c.norm_eps);
}

class DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velkor-nn-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& n) const { return (dir_ / n).string(); }

  // Writes the checkpoint (and the reference logits of `ids` when given).
  bool reference(const Variant& v, const std::vector<int64_t>& ids, const std::string& dtype = "BF16") {
    // With empty ids the command gets no --ids or --logits, so only the checkpoint is requested
    // and ref() has nothing to read. Otherwise the ids are the batch rows laid end to end.
    std::string id_text;
    for (size_t i = 0; i < ids.size(); ++i) id_text += fmt::format("{}{}", i ? "," : "", ids[i]);
    std::string cmd = fmt::format("/usr/bin/python3 '{}' --out '{}' --config '{}' --dtype {} --batch {}",
                                  VELKOR_NN_REFERENCE, path("m.safetensors"), config_json(v.config, v.rotary), dtype,
                                  v.batch);
    if (!ids.empty()) cmd += fmt::format(" --ids {} --logits '{}'", id_text, path("ref.f32"));
    return std::system(cmd.c_str()) == 0;
  }
  std::vector<float> ref() const { return velkor::testing::read_f32_file((dir_ / "ref.f32").string()); }
  fs::path dir_;
};

// These prefixes have to match the tensor names that the reference script writes into the
// checkpoint.
nn::DecoderNames hf_names() {
  nn::DecoderNames n;
  n.embed = "model.embed_tokens";
  n.layers = "model.layers";
  n.norm = "model.norm";
  return n;
}

Result<nn::Decoder> load(const DecoderConfig& c, const std::string& file) {
  VELKOR_TRY(d, nn::make_decoder(c));
  VELKOR_TRY(store, weights::WeightStore::open_safetensors(file));
  weights::RecordWalk walk;
  // The walk is what ties checkpoint names to the tensors of d: apply gets only the store and the
  // walk, so the visit has to come first and d has to stay in place until apply is done.
  nn::visit(walk, d, hf_names());
  VELKOR_TRY(report, weights::apply(store, walk));
  (void)report;
  return d;
}

// Cuts columns from..to (end excluded) out of every row of a flat batch, whose size must be a
// multiple of batch. With 18 ids in 2 rows, s is 9, and the range 3..4 picks ids[3] and ids[12].
Tensor ids_tensor(const std::vector<int64_t>& ids, int64_t batch, int64_t from, int64_t to) {
  const int64_t s = int64_t(ids.size()) / batch;
  std::vector<int64_t> part;
  for (int64_t b = 0; b < batch; ++b)
    for (int64_t t = from; t < to; ++t) part.push_back(ids[size_t(b * s + t)]);
  return *Tensor::from_i64(tensor::Shape{batch, to - from}, part);
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  float worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    // The error is absolute near zero and relative for large values. Wanting 3 and getting 3.001
    // gives 0.001 / 4 = 0.00025, which is inside a tolerance of 3e-4.
    float e = std::fabs(got[i] - want[i]) / (1.0f + std::fabs(want[i]));
    if (!(e <= worst)) worst = e, at = i;
  }
  EXPECT_LE(worst, tol) << what << " at " << at << ": " << got[at] << " vs " << want[at];
}

// Compares bits, not values: 0.0 and -0.0 differ here although == calls them equal.
bool same(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

TEST_F(DecoderTest, VariantsMatchPyTorchAndStepsKeepThePromptBits) {
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.name);
    const int64_t s = 9, B = v.batch;
    std::vector<int64_t> ids;
    // Stepping by 29 modulo the vocabulary of 70 scatters the tokens: 5, 34, 63, 22 and so on.
    for (int64_t i = 0; i < B * s; ++i) ids.push_back((i * 29 + 5) % v.config.vocab);
    ASSERT_TRUE(reference(v, ids));
    auto d = load(v.config, path("m.safetensors"));
    ASSERT_TRUE(d) << d.error().message();
    auto rot = nn::Rotary::make(nn::rotary_inv_freq(v.config.head_width(), 10000.0f), 4, v.config.rotary_style);
    ASSERT_TRUE(rot);

    // The prompt at once against PyTorch.
    auto caches = *nn::make_caches(*d, B, 16);
    // These options return logits for every position and the full vocabulary, laid out as batch,
    // position, vocabulary; the slices below rely on that.
    auto prompt = nn::decoder_forward_ids(*d, caches, *rot, ids_tensor(ids, B, 0, s), {0, 0, true});
    ASSERT_TRUE(prompt) << prompt.error().message();
    std::vector<float> whole = prompt->to_f32_vector();
    expect_close(whole, ref(), 3e-4f, "prompt logits");

    // One token at a time (the fused step), and the composed step, give the prompt's bits.
    auto fused = *nn::make_caches(*d, B, 16);
    // The composed route has its own caches because both routes append token t in the same pass of
    // the loop.
    auto comp = *nn::make_caches(*d, B, 16);
    const int64_t V = v.config.vocab;
    for (int64_t t = 0; t < s; ++t) {
      Tensor id = ids_tensor(ids, B, t, t + 1);
      auto a = nn::decoder_forward_ids(*d, fused, *rot, id);
      ASSERT_TRUE(a) << a.error().message();
      // The composed step starts from embeddings, not ids, so the lookup is done by hand.
      auto x = d->embed.forward(id);
      auto b = nn::decoder_forward_composed(*d, comp, *rot, *x);
      ASSERT_TRUE(b) << b.error().message();
      // Gathers position t of each row from the prompt's logits. For row 1, t = 4 and V = 70 the
      // slice starts at (9 + 4) · 70 = 910 and ends before 980.
      std::vector<float> want;
      for (int64_t r = 0; r < B; ++r)
        want.insert(want.end(), whole.begin() + (r * s + t) * V, whole.begin() + (r * s + t + 1) * V);
      EXPECT_TRUE(same(a->to_f32_vector(), want)) << "fused step " << t;
      EXPECT_TRUE(same(b->to_f32_vector(), want)) << "composed step " << t;
    }
    // This holds for the windowed variant too: its window of 3 limits what attention sees, not
    // what a cache of 16 stores.
    EXPECT_EQ(fused[1].len(), s);

    // Only the wanted rows: the same numbers.
    auto sub_caches = *nn::make_caches(*d, B, 16);
    // Asks for vocabulary columns 10 to 29 and the last position only, hence the shape of B, 1,
    // 20.
    auto sub = nn::decoder_forward_ids(*d, sub_caches, *rot, ids_tensor(ids, B, 0, s), {10, 30, false});
    ASSERT_TRUE(sub);
    ASSERT_EQ(sub->shape(), (tensor::Shape{B, 1, 20}));
    std::vector<float> sv = sub->to_f32_vector();
    // Each row compares 20 floats, or 80 bytes. For row 1 the expected values start at (9 + 8) ·
    // 70 + 10 = 1200.
    for (int64_t r = 0; r < B; ++r)
      EXPECT_EQ(0, std::memcmp(sv.data() + r * 20, whole.data() + (r * s + s - 1) * V + 10, 80)) << r;
  }
}

TEST_F(DecoderTest, BatchRowsAreTheirOwnSequences) {
  Variant v = variants()[2];
  const int64_t s = 6;
  std::vector<int64_t> ids;
  for (int64_t i = 0; i < 2 * s; ++i) ids.push_back((i * 13 + 2) % v.config.vocab);
  // No ids are passed because the decoder is compared with itself here.
  ASSERT_TRUE(reference(v, {}));
  auto d = *load(v.config, path("m.safetensors"));
  auto rot = *nn::Rotary::make(nn::rotary_inv_freq(v.config.head_width(), 10000.0f), 16, v.config.rotary_style);
  auto pair = *nn::make_caches(d, 2, 8);
  // One cache set per row: each sequence runs alone beside the batched run, so anything leaking
  // between rows changes the bits.
  std::vector<std::vector<nn::KvCache>> single = {*nn::make_caches(d, 1, 8), *nn::make_caches(d, 1, 8)};
  for (int64_t t = 0; t < s; ++t) {
    auto both = nn::decoder_forward_ids(d, pair, rot, ids_tensor(ids, 2, t, t + 1));
    ASSERT_TRUE(both);
    std::vector<float> bv = both->to_f32_vector();
    for (int64_t r = 0; r < 2; ++r) {
      std::vector<int64_t> row(ids.begin() + r * s, ids.begin() + (r + 1) * s);
      auto one = nn::decoder_forward_ids(d, single[size_t(r)], rot, ids_tensor(row, 1, t, t + 1));
      ASSERT_TRUE(one);
      std::vector<float> ov = one->to_f32_vector();
      EXPECT_EQ(0, std::memcmp(ov.data(), bv.data() + r * v.config.vocab, ov.size() * 4)) << t << " " << r;
    }
  }
}

TEST_F(DecoderTest, SlidingRingGivesTheBitsOfTheWindow) {
  // A cache of 3 slots that slides sees what a window of 3 over a larger cache sees,
  // in the same (oldest-first) order.
  Variant v = variants()[0];
  ASSERT_TRUE(reference(v, {}));
  auto d = *load(v.config, path("m.safetensors"));
  nn::Decoder windowed = d;
  // Only the window differs between the two decoders. The base variant is used because d itself
  // must have no window: its limit comes from the ring's 3 slots.
  windowed.config.window = 3;
  auto rot = *nn::Rotary::make(nn::rotary_inv_freq(v.config.head_width(), 10000.0f), 32, v.config.rotary_style);
  auto ring = *nn::make_caches(d, 1, 3);
  // With 32 slots for 11 steps this cache never fills, so the window alone decides what is seen.
  auto big = *nn::make_caches(windowed, 1, 32);
  for (int64_t t = 0; t < 11; ++t) {
    Tensor id = *Tensor::from_i64(tensor::Shape{1, 1}, std::vector<int64_t>{(t * 7 + 1) % 70});
    auto a = nn::decoder_forward_ids(d, ring, rot, id);
    auto b = nn::decoder_forward_ids(windowed, big, rot, id);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(same(a->to_f32_vector(), b->to_f32_vector())) << "step " << t;
  }
  EXPECT_EQ(ring[0].len(), 3);
  // len counts the positions held and total all those ever appended: after 11 steps the ring holds
  // positions 8, 9 and 10.
  EXPECT_EQ(ring[0].total(), 11);
  // A cache that does not slide refuses what does not fit, and keeps what it held.
  auto fixed = *nn::make_caches(d, 1, 4, false);
  // Four tokens fill the cache exactly, which is still accepted; the single token after them is
  // the first to be refused.
  Tensor four = *Tensor::from_i64(tensor::Shape{1, 4}, std::vector<int64_t>{1, 2, 3, 4});
  ASSERT_TRUE(nn::decoder_forward_ids(d, fixed, rot, four));
  auto r = nn::decoder_forward_ids(d, fixed, rot, *Tensor::from_i64(tensor::Shape{1, 1}, std::vector<int64_t>{5}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the key-value cache of 4 positions is full (4 held, 1 more)");
  EXPECT_EQ(fixed[0].len(), 4);
}

TEST_F(DecoderTest, SecondDeviceGivesTheCpuBits) {
  Variant v = variants()[1];
  ASSERT_TRUE(reference(v, {}));
  auto d = *load(v.config, path("m.safetensors"));
  tensor::Device dev = tensor::testing::device_only();
  nn::Decoder g = d;
  // The copy is moved, and d must remain usable on the CPU for the other half of the comparison.
  ASSERT_TRUE(nn::move_to(g, dev));
  auto inv = nn::rotary_inv_freq(v.config.head_width(), 10000.0f);
  auto rot = *nn::Rotary::make(inv, 16, v.config.rotary_style);
  // Weights, rotary tables, caches and ids are each placed on the device separately.
  auto grot = *nn::Rotary::make(inv, 16, v.config.rotary_style, dev);
  auto caches = *nn::make_caches(d, 1, 16);
  auto gcaches = *nn::make_caches(g, 1, 16, true, dev);
  std::vector<int64_t> ids = {3, 9, 27, 11, 40, 2};
  auto a = nn::decoder_forward_ids(d, caches, rot, ids_tensor(ids, 1, 0, 4), {0, 0, true});
  auto b = nn::decoder_forward_ids(g, gcaches, grot, *ids_tensor(ids, 1, 0, 4).to(dev), {0, 0, true});
  // The message is built only when the assertion fails, so whichever error() it calls belongs to a
  // result that did fail.
  ASSERT_TRUE(a && b) << (a ? b.error().message() : a.error().message());
  EXPECT_EQ(b->device(), dev);
  EXPECT_TRUE(same(a->to_f32_vector(), b->to_f32_vector()));
  // Two single steps after the four-token prompt also check that the caches filled on the device
  // carry the same state forward.
  for (int64_t t = 4; t < 6; ++t) {
    auto sa = nn::decoder_forward_ids(d, caches, rot, ids_tensor(ids, 1, t, t + 1));
    auto sb = nn::decoder_forward_ids(g, gcaches, grot, *ids_tensor(ids, 1, t, t + 1).to(dev));
    ASSERT_TRUE(sa && sb) << (sa ? sb.error().message() : sa.error().message());
    EXPECT_TRUE(same(sa->to_f32_vector(), sb->to_f32_vector())) << t;
  }
}

}  // namespace
}  // namespace velkor
